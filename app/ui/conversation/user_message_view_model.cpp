/*
 * Backs one message row: QML assigns the message, list, conversation and face-verification flag,
 * and the view, gate, menu, read receipt and delivery status follow from them. Until
 * componentComplete the setters only store and notify; afterwards a changed message, list or flag
 * also retries the read receipt, and a different message restarts the status watch. The static
 * functions decide from their arguments alone. The menu is built in a coroutine, which checks a
 * request number and the gate again before it answers.
 */
#include "ui/conversation/user_message_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_registry.h"
#include "ui/conversation/message_modifiers.h"
#include "ui/components/screen_context.h"
#include "ui/components/screen_cover.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/conversation/message_list_view_model.h"

#include <QVariantMap>

namespace tolvic {

QString messageOptionLabel(MessageOption option)
{
    switch (option) {
    case MessageOption::reply:
        return QStringLiteral("Reply");
    case MessageOption::delete_:
        return QStringLiteral("Delete");
    case MessageOption::saveMedia:
        return QStringLiteral("Save Media");
    case MessageOption::requestToSave:
        return QStringLiteral("Request to Save");
    case MessageOption::messageInfo:
        return QStringLiteral("Message Info");
    }
    return QString();
}

namespace {

// burnAt is missing until a burn-after-reading message is opened. The sender is left out, so their
// own message shows in its normal view from the start.
bool isUnopenedBarFromOthers(const Message &message, bool isSentByMe)
{
    return message.burnDuration.has_value() && !message.burnAt.has_value() && !isSentByMe;
}

} // namespace

UserMessageViewModel::UserMessageViewModel(QObject *parent)
    : ViewModel(parent)
{
    auto &registry = ServiceRegistry::instance();
    // Both pointers may be null: followSentStatus then leaves an own message at loading, and
    // requestOptions builds the menu without an attachment row.
    m_repository = registry.tryFind<MessageRepository>();
    m_reads = MessageReads::ofSignedInUser();
    // A row shown under a screen that covers the window is read once that screen goes.
    connect(&ScreenCover::instance(), &ScreenCover::coveredChanged, this, [this] {
        // Until componentComplete the properties may be only partly set, so an early signal must
        // not send a receipt.
        if (m_complete)
            _tryMarkAsRead();
    });
}

UserMessageViewModel::~UserMessageViewModel() = default;

void UserMessageViewModel::onClose()
{
    m_status.cancel();
    // Makes a menu request still waiting on its read find itself outdated.
    ++m_optionsRequest;
}

void UserMessageViewModel::componentComplete()
{
    m_complete = true;
    followSentStatus();
    _tryMarkAsRead();
}

void UserMessageViewModel::setMessage(const MessageItem &message)
{
    if (message == m_message)
        return;
    const bool otherMessage = message.row.id != m_message.row.id || message.row.senderId != m_message.row.senderId;
    // Taken before m_message is replaced, since isVisibleForUser reads it.
    const bool gateBefore = isVisibleForUser();
    m_message = message;
    emit messageChanged();
    if (gateBefore != isVisibleForUser())
        emit gateChanged();
    if (!m_complete)
        return;
    // An update of the same row, such as a newly set burnAt, keeps the running status watch.
    if (otherMessage)
        followSentStatus();
    _tryMarkAsRead();
}

// The list may arrive after the message, and _tryMarkAsRead gives up without one, so a new list
// brings another try.
void UserMessageViewModel::setListViewModel(MessageListViewModel *list)
{
    if (m_list == list)
        return;
    m_list = list;
    emit listViewModelChanged();
    if (m_complete)
        _tryMarkAsRead();
}

void UserMessageViewModel::setConversation(ConversationMessagesViewModel *conversation)
{
    if (m_conversation == conversation)
        return;
    // Without this the former conversation would go on emitting groupChanged for this row.
    if (m_conversation)
        disconnect(m_conversation, nullptr, this, nullptr);
    m_conversation = conversation;
    if (m_conversation)
        connect(m_conversation, &ConversationMessagesViewModel::stateChanged, this, &UserMessageViewModel::groupChanged);
    emit conversationChanged();
    emit groupChanged();
}

void UserMessageViewModel::setFaceVerified(bool verified)
{
    if (verified == m_isFaceVerified)
        return;
    const bool gateBefore = isVisibleForUser();
    m_isFaceVerified = verified;
    emit isFaceVerifiedChanged();
    if (gateBefore != isVisibleForUser())
        emit gateChanged();
    // Verification can release a receipt that shouldMarkAsRead held back.
    if (m_complete)
        _tryMarkAsRead();
}

bool UserMessageViewModel::isSent() const
{
    const QString me = signedInUserId();
    // With no signed-in id nothing counts as sent; otherwise a default row with an empty senderId
    // would match.
    return !me.isEmpty() && m_message.row.senderId == me;
}

QVariantList UserMessageViewModel::modifiers() const
{
    return m_message.valid ? buildMessageModifiers(m_message.row) : QVariantList();
}

bool UserMessageViewModel::isGroupConversation() const
{
    return m_conversation && m_conversation->isGroupConversation();
}

// Deleted and timed-out messages skip the gate, as viewKindFor gives them only a placeholder.
bool UserMessageViewModel::_requiresFaceVerification(const Message &message)
{
    return message.channel == MessageChannel::tolvicOn && !message.deletedAt && !message.timedOutAt;
}

// Also true for a message with no burnDuration at all.
bool UserMessageViewModel::_isOpenedBar(const Message &message)
{
    return !(message.burnDuration.has_value() && !message.burnAt.has_value());
}

// The sender makes no difference: an unopened burn-after-reading text has no menu on either side,
// while system and request rows have one in any state.
bool UserMessageViewModel::_hasContextMenu(const Message &message)
{
    return message.type == MessageType::system || message.type == MessageType::request || _isOpenedBar(message);
}

// Deletion is checked before the timeout, and both before the type, so a message with both stamps
// gives DeletedView, even a command. An unopened burn-after-reading text gives BarCardView to its
// recipient and TextView to its sender.
UserMessageViewModel::ViewKind UserMessageViewModel::viewKindFor(const Message &message, bool isSentByMe)
{
    if (message.deletedAt)
        return DeletedView;
    if (message.timedOutAt)
        return TimedOutView;
    switch (message.type) {
    case MessageType::command:
        return NoView;
    case MessageType::text:
        return isUnopenedBarFromOthers(message, isSentByMe) ? BarCardView : TextView;
    case MessageType::attachment:
        // The bubble itself shows the unopened card, once the file is downloaded.
        return AttachmentView;
    case MessageType::giphy:
        return isUnopenedBarFromOthers(message, isSentByMe) ? BarCardView : GiphyView;
    case MessageType::myLocation:
        return isUnopenedBarFromOthers(message, isSentByMe) ? BarCardView : LocationView;
    case MessageType::call:
        return isUnopenedBarFromOthers(message, isSentByMe) ? BarCardView : CallView;
    case MessageType::system:
        return SystemView;
    case MessageType::request:
        return RequestView;
    }
    // Not reached: the database reads no type outside the enumeration.
    return NoView;
}

bool UserMessageViewModel::shouldMarkAsRead(const Message &message, bool isSentByMe, bool isFaceVerified)
{
    // burnDuration alone stops the receipt, whether the message has been opened or not.
    if (isSentByMe || message.burnDuration.has_value() || message.sentReadReceipt || message.deletedAt || message.timedOutAt)
        return false;
    // Deleted and timed-out rows have already returned, so this only holds back tolvicOn messages
    // until the face is verified.
    return !(_requiresFaceVerification(message) && !isFaceVerified);
}

// The order of the pushes is the order of the menu. A locked attachment from someone else gives
// reply, requestToSave, delete_; one's own GIF gives reply, saveMedia, delete_, messageInfo.
// Without an attachment row the lock is unknown, so others' attachments get neither save entry.
std::vector<MessageOption> UserMessageViewModel::_buildOptions(const Message &message, bool isSentByMe,
                                                               const std::optional<AttachmentMessage> &attachment)
{
    std::vector<MessageOption> options{MessageOption::reply};
    if (message.type == MessageType::giphy)
        options.push_back(MessageOption::saveMedia);
    // A deleted or timed-out attachment has nothing left to save or ask for.
    if (message.type == MessageType::attachment && !message.deletedAt && !message.timedOutAt) {
        if (isSentByMe)
            options.push_back(MessageOption::saveMedia);
        else if (attachment)
            options.push_back(attachment->isLocked ? MessageOption::requestToSave : MessageOption::saveMedia);
    }
    options.push_back(MessageOption::delete_);
    if (isSentByMe)
        options.push_back(MessageOption::messageInfo);
    return options;
}

// The conditions can come true in any order, so the setters, componentComplete and the ScreenCover
// signal all call this. Nothing is queued on an early return; the next call checks afresh.
void UserMessageViewModel::_tryMarkAsRead()
{
    if (isClosed() || !m_list || !m_message.valid || ScreenCover::instance().covered())
        return;
    if (m_markedId == m_message.row.id || !shouldMarkAsRead(m_message.row, isSent(), m_isFaceVerified))
        return;
    // Once per row: its later rebuilds (the flag not yet stored) ask no more.
    m_markedId = m_message.row.id;
    // The id is recorded before this call, so an update of the same message arriving during it
    // does not ask twice.
    m_list->markAsRead(m_message.row.id);
}

void UserMessageViewModel::followSentStatus()
{
    if (isClosed())
        return;
    const bool mine = m_message.valid && isSent();
    const QString key = mine ? m_message.row.id : QString();
    // A live watch on the same message is left alone, and others' messages (empty key) have
    // nothing to watch. An own message whose watch has ended goes on and is watched again.
    if (key == m_statusFor && (m_status.active() || !mine))
        return;
    m_statusFor = key;
    // Ended before the status is reset, so the former message's result does not overwrite the new
    // one's.
    m_status.cancel();
    const int before = m_sentStatus;
    m_sentStatus = mine ? int(SentMessageStatus::loading) : -1;
    if (m_sentStatus != before)
        emit sentStatusChanged();
    if (!mine || !m_repository)
        return;
    m_status = m_repository->watchSentMessageStatus(m_message.row.id, [this](SentMessageStatus status) {
        if (isClosed() || int(status) == m_sentStatus)
            return;
        m_sentStatus = int(status);
        emit sentStatusChanged();
    });
}

void UserMessageViewModel::setPointerInside(bool inside)
{
    if (inside == m_optionsVisible)
        return;
    m_optionsVisible = inside;
    emit optionsVisibleChanged();
}

void UserMessageViewModel::requestOptions()
{
    if (isClosed() || !m_message.valid || !hasContextMenu())
        return;
    if (requiresFaceVerification() && !m_isFaceVerified)
        return;
    // Only the newest request may answer: if a second call makes this 2 while the first still
    // waits with 1, the first ends silently.
    const int request = ++m_optionsRequest;
    // The coroutine works on copies, because setMessage can replace m_message while it waits.
    const Message message = m_message.row;
    const bool mine = isSent();
    startDetached(
        this,
        [this, message, mine, request]() -> GuardedTask {
            std::optional<AttachmentMessage> attachment;
            // Only others' attachments need the row, for its isLocked; _buildOptions ignores it
            // for one's own.
            if (message.type == MessageType::attachment && !mine && m_reads) {
                try {
                    QCoro::Task<std::optional<AttachmentMessage>> reading = m_reads->attachmentOf(message.id).getSingleOrNull();
                    attachment = co_await std::move(reading);
                } catch (...) {
                    // This exception must leave before the member reads below. Any other failure
                    // only loses the attachment row, and the menu appears without a save entry.
                    if (isOwnerGone(std::current_exception()))
                        throw;
                    attachment = std::nullopt;
                }
            }
            // The row changed or went meanwhile, or the gate closed: no menu.
            if (isClosed() || request != m_optionsRequest || (requiresFaceVerification() && !m_isFaceVerified))
                co_return;
            QVariantList entries;
            for (MessageOption option : _buildOptions(message, mine, attachment)) {
                entries.append(QVariantMap{{QStringLiteral("option"), int(option)}, {QStringLiteral("label"), messageOptionLabel(option)}});
            }
            emit optionsReady(entries);
        },
        QStringLiteral("Unable to build the message options"));
}

void UserMessageViewModel::selectOption(int option)
{
    if (isClosed() || !m_message.valid)
        return;
    const QString id = m_message.row.id;
    // An int matching no enumerator does nothing. The list and conversation are QPointers, null
    // once destroyed, and the choice is then dropped.
    switch (MessageOption(option)) {
    case MessageOption::reply:
        if (m_conversation)
            m_conversation->setQuotedMessageId(id);
        break;
    case MessageOption::delete_:
        if (m_list)
            m_list->deleteMessage(id);
        break;
    case MessageOption::requestToSave:
        if (m_list)
            m_list->requestToSaveMessage(id);
        break;
    case MessageOption::saveMedia:
        if (m_list)
            m_list->saveMediaMessage(id);
        break;
    case MessageOption::messageInfo:
        emit messageInfoRequested(id);
        break;
    }
}

} // namespace tolvic
