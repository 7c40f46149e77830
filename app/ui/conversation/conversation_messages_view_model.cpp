/*
 * Drives one open conversation: it follows the conversation row and the other user or the group's
 * members, derives title, options and input mode from them, and sends what the composer hands
 * over. Calls that change the state become events, which add passes straight to a handle overload,
 * and apply writes and announces the result. Work that waits compares a counter afterwards,
 * m_derivation for the header and m_quoteSelectionVersion for the quote, so an overtaken result is
 * dropped. A send marks the state busy, checks the quote again, runs its messages side by side and
 * writes the outcome back in one change.
 */
#include "ui/conversation/conversation_messages_view_model.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "ui/components/conversation_naming.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"
#include "ui/conversation/call_starter.h"
#include "ui/media/temporary_media.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QVariantMap>

#include <coroutine>
#include <utility>

namespace tolvic {

namespace e = conversation_messages_event;

namespace {

const QString kSendFailed = QStringLiteral("Failed to send message.");

// The outcome of sends that run side by side: one flag per send, and the one waiting for them all.
struct SendBatch {
    // Holds one slot per send, in the order the sends were given. A slot starts as false and turns
    // true only when its send ends without an exception.
    std::vector<bool> succeeded;
    int pending = 0;
    // Stays null until someone really suspends on the batch; there is room for a single waiter.
    std::coroutine_handle<> waiter;
};

// Lets a coroutine wait for a whole batch. It shares ownership of the batch, so the flags are
// still there when the wait ends. An empty batch, or one whose sends have all ended already, does
// not suspend at all.
struct SendBatchAwaiter {
    std::shared_ptr<SendBatch> batch;
    bool await_ready() const { return batch->pending == 0; }
    void await_suspend(std::coroutine_handle<> handle) { batch->waiter = handle; }
    std::vector<bool> await_resume() const { return batch->succeeded; }
};

// One send of a batch: runs to its end whatever happens to the view model that started it.
QCoro::Task<> runSend(QCoro::Task<> send, std::shared_ptr<SendBatch> batch, std::size_t index)
{
    try {
        // The flag is set after the wait, so an exception skips it and the slot keeps its false.
        // The exception ends here as a log entry, which keeps one failed send from disturbing the
        // others.
        co_await std::move(send);
        batch->succeeded[index] = true;
    } catch (...) {
        logger().e(QStringLiteral("Unable to send a message"), describeException(std::current_exception()));
    }
    // Runs after success and failure alike; a send that did not count down would leave the waiter
    // suspended for good. The waiter is null when the sends end before anyone waits, and
    // await_ready then sees the zero. It is cleared before it is resumed, so it cannot be resumed
    // twice.
    if (--batch->pending == 0 && batch->waiter)
        std::exchange(batch->waiter, nullptr).resume();
}

// Starts every send at once; the awaiter completes when all have ended.
SendBatchAwaiter sendSideBySide(std::vector<QCoro::Task<>> sends)
{
    auto batch = std::make_shared<SendBatch>();
    batch->succeeded.assign(sends.size(), false);
    // The full count is set before the first send starts. Counting up inside the loop would let a
    // send that ends at once bring the count to zero while others have yet to start.
    batch->pending = int(sends.size());
    for (std::size_t index = 0; index < sends.size(); ++index)
        // A send runs to its end whoever waits for the batch: on behalf of the application.
        startDetached(
            QCoreApplication::instance(),
            [send = std::move(sends[index]), batch, index]() mutable -> GuardedTask { co_await runSend(std::move(send), batch, index); },
            QStringLiteral("Sending a message"));
    return SendBatchAwaiter{batch};
}

// The name a file is sent under: its base name, never a local path.
FileAttachment withBaseName(FileAttachment attachment)
{
    // For example, "/home/me/photo.jpg" becomes "photo.jpg". A filename that is empty or ends in a
    // slash gives no base name, and then the one of the path is taken.
    QString name = QFileInfo(attachment.filename).fileName();
    if (name.isEmpty())
        name = QFileInfo(attachment.path).fileName();
    attachment.filename = name;
    return attachment;
}

// Tells whether a message can be quoted right now. The arguments are taken by value so that the
// coroutine owns them across its wait. A missing repository, a missing row and a failed read all
// answer false, so a caller needs no error path of its own.
QCoro::Task<bool> readQuotable(std::shared_ptr<MessageRepository> messages, QString messageId, QString conversationId)
{
    if (!messages)
        co_return false;
    try {
        const std::optional<Message> message = co_await messages->getMessageById(messageId).getSingleOrNull();
        co_return ConversationMessagesViewModel::isQuotable(message, conversationId, screenClock().nowUtc());
    } catch (...) {
        logger().e(QStringLiteral("Unable to read the quoted message"), describeException(std::current_exception()));
        co_return false;
    }
}

} // namespace

// A repository that is not registered leaves its pointer null, and the methods test for that
// before they use it. The watch on the conversation starts here, through the first event.
ConversationMessagesViewModel::ConversationMessagesViewModel(std::function<void()> onConversationDeleted, QString conversationId,
                                                             QObject *parent)
    : ViewModel(parent)
    , m_onConversationDeleted(std::move(onConversationDeleted))
{
    auto &registry = ServiceRegistry::instance();
    m_conversations = registry.tryFind<ConversationRepository>();
    m_users = registry.tryFind<UserRepository>();
    m_messages = registry.tryFind<MessageRepository>();
    // Copied here first, because the next line moves the id away. The state thus names its
    // conversation before any row has arrived.
    m_state.conversationId = conversationId;
    add(e::loadConversation{std::move(conversationId)});
}

ConversationMessagesViewModel::~ConversationMessagesViewModel() = default;

// Ends the four watches, then removes the temporary files the view model still answers for.
// Attachments taken by a running send have already left the state, so their files are not touched
// here.
void ConversationMessagesViewModel::onClose()
{
    m_conversation.cancel();
    m_otherUser.cancel();
    m_members.cancel();
    m_quotedMessage.cancel();
    // Attachments never sent leave no thumbnail or photo behind in the temporary directory.
    for (const FileAttachment &attachment : m_state.attachments)
        discardTemporaryFilesOf(attachment);
    for (const QString &recording : std::exchange(m_unsentRecordings, {}))
        discardTemporaryMediaFile(recording);
}

// Runs the handler before it returns; there is no queue. Events that arrive after closing are
// dropped, which also covers late answers of watches and reads.
void ConversationMessagesViewModel::add(ConversationMessagesEvent event)
{
    if (isClosed())
        return;
    std::visit([this](auto &&value) { handle(std::move(value)); }, std::move(event));
}

void ConversationMessagesViewModel::apply(const ConversationMessagesState::Changes &changes)
{
    // Kept from before the change, since m_state holds the new list by the time of the comparison.
    // The options signal goes out only when the list differs, so a change of the quote, for
    // instance, does not rebuild the menu.
    const QList<ConversationOption> options = m_state.conversationOptions;
    emitState(this, m_state, m_state.copyWith(changes), &ConversationMessagesViewModel::stateChanged);
    if (m_state.conversationOptions != options)
        emit conversationOptionsChanged();
}

// The one rule for quoting, shared by the first selection, the watch on the quoted message and the
// check before a send. The message must belong to this conversation and be neither deleted nor
// timed out. A message with a burn time must still have some left: one whose burnAt equals nowUtc
// no longer counts.
bool ConversationMessagesViewModel::isQuotable(const std::optional<Message> &message, const QString &conversationId,
                                               const QDateTime &nowUtc)
{
    if (!message || message->conversationId != conversationId || message->deletedAt || message->timedOutAt)
        return false;
    return !message->burnAt || message->burnAt->toDateTime() > nowUtc;
}

// ---- the conversation and its derivations ----

void ConversationMessagesViewModel::handle(e::loadConversation event)
{
    // The old watch ends before a new one starts, so rows of an earlier conversation no longer
    // reach onConversation. Without a repository only the id is stored.
    m_conversation.cancel();
    if (m_conversations) {
        m_conversation = m_conversations->fetchConversation(event.conversationId)
                             .watchSingleOrNull([this](std::optional<Conversation> row) { onConversation(std::move(row)); },
                                                [](std::exception_ptr error) {
                                                    logger().e(QStringLiteral("Unable to load the conversation"), describeException(error));
                                                });
    }
    apply({.conversationId = event.conversationId});
}

void ConversationMessagesViewModel::onConversation(std::optional<Conversation> conversation)
{
    // Counted up before any return, so even a missing row makes a group derivation that is still
    // reading drop its result.
    const int generation = ++m_derivation;
    if (isClosed() || !conversation)
        return;
    if (conversation->deletedAt && m_onConversationDeleted)
        m_onConversationDeleted();
    // Asked a second time because the callback just called may have closed the view model.
    if (isClosed())
        return;
    if (conversation->type == ConversationType::oneToOne) {
        // A one-to-one conversation has no members to follow. Its derivation takes no generation,
        // since deriveOneToOne replaces its own watch instead.
        m_members.cancel();
        m_membersOf.clear();
        deriveOneToOne(conversation->id);
        return;
    }
    m_otherUser.cancel();
    watchMembers(conversation->id);
    deriveGroup(conversation->id, generation);
}

// Called for each group row that arrives, so a running watch on the same conversation is kept.
// Replacing it would make its first answer be skipped again, and a member change could get lost
// that way.
void ConversationMessagesViewModel::watchMembers(const QString &conversationId)
{
    if (!m_conversations || (m_members.active() && m_membersOf == conversationId))
        return;
    m_membersOf = conversationId;
    // Reset before the watch starts, so that the first answer is recognised whenever it comes.
    m_membersAnswered = false;
    // The first answer is the members the derivation just started reads too; each later one is a
    // member who came, went or changed role.
    m_members = m_conversations->fetchConversationMembers(conversationId)
                    .watch(
                        [this, conversationId](const std::vector<ConversationMemberDetails> &) {
                            // The exchange gives false on the first answer, which only sets the
                            // flag and returns. From the second on it gives true, and a derivation
                            // with a fresh generation starts.
                            if (!std::exchange(m_membersAnswered, true) || isClosed())
                                return;
                            deriveGroup(conversationId, ++m_derivation);
                        },
                        [](std::exception_ptr error) {
                            logger().e(QStringLiteral("Unable to follow the group's members"), describeException(error));
                        });
}

// Combines the right to write with what the user is doing. A running recorder stays open when a
// row changes, while a composer that was none returns to normal once writing is allowed. For
// example, audioRecord with writable true stays audioRecord, and with writable false it becomes
// none.
MessagesInputMode ConversationMessagesViewModel::derivedInputMode(bool writable) const
{
    if (!writable)
        return MessagesInputMode::none;
    return m_state.inputMode == MessagesInputMode::audioRecord ? MessagesInputMode::audioRecord : MessagesInputMode::normal;
}

// Replaces the watch on the other user, so an answer for an earlier conversation row can no longer
// arrive. Each user row rewrites the header; a missing user leaves the header as it was.
void ConversationMessagesViewModel::deriveOneToOne(const QString &conversationId)
{
    m_otherUser.cancel();
    if (!m_users)
        return;
    // A live query answers at once, so every change of the conversation row derives again.
    m_otherUser = m_users->getOtherUserInConversation(conversationId)
                      .watchSingleOrNull(
                          [this](std::optional<User> user) {
                              if (isClosed() || !user)
                                  return;
                              add(e::updateConversationState{{
                                  .title = fullName(*user),
                                  .conversationOptions =
                                      QList<ConversationOption>{ConversationOption::clearConversation,
                                                                ConversationOption::deleteConversation, ConversationOption::userInfo},
                                  .type = ConversationType::oneToOne,
                                  .otherUserId = std::optional<QString>(user->id),
                                  .profilePicture = user->profilePicture,
                                  .inputMode = derivedInputMode(true),
                                  .isAdmin = true,
                              }});
                          },
                          [](std::exception_ptr error) {
                              logger().e(QStringLiteral("Unable to load the other user of the conversation"), describeException(error));
                          });
}

// Reads the user's role, the members where needed and the conversation row, then writes them as
// one change. Each read may wait, so the generation is compared at the end: if 4 was handed in and
// m_derivation is 5 by then, the result is dropped. A failed read leaves the state as it was.
void ConversationMessagesViewModel::deriveGroup(const QString &conversationId, int generation)
{
    startDetached(
        this,
        [this, conversationId, generation]() -> GuardedTask {
            const QString me = signedInUserId();
            if (me.isEmpty() || !m_users || !m_conversations)
                co_return;
            std::optional<Conversation> row;
            bool admin = false;
            bool active = false;
            bool mayLeave = false;
            try {
                const std::optional<User> self = co_await m_users->getUser(me).getSingleOrNull();
                if (!self)
                    co_return;
                admin = co_await m_conversations->isUserAdmin(conversationId, me);
                active = co_await m_conversations->isUserActiveMember(conversationId, me);
                // A plain active member can leave at will. An admin can leave only if another
                // admin remains, so a sole admin among three members is offered deleteGroup but
                // not leaveGroup.
                if (active && !admin) {
                    mayLeave = true;
                } else if (active && admin) {
                    const std::vector<ConversationMemberDetails> members =
                        co_await m_conversations->fetchConversationMembers(conversationId).get();
                    mayLeave = std::any_of(members.begin(), members.end(), [&me](const ConversationMemberDetails &member) {
                        return member.member.status == ConversationMemberStatus::admin && member.user.id != me;
                    });
                }
                row = co_await m_conversations->fetchConversation(conversationId).getSingleOrNull();
            } catch (...) {
                // The end of the view model is no read error: it is passed on to stop the whole
                // task instead of being logged here.
                if (isOwnerGone(std::current_exception()))
                    throw;
                logger().e(QStringLiteral("Unable to read the group's members"), describeException(std::current_exception()));
                co_return;
            }
            // A newer change of the conversation row derives on its own.
            if (generation != m_derivation || !row)
                co_return;
            // The order in which the options are added is the order of the menu.
            QList<ConversationOption> options{ConversationOption::clearConversation, ConversationOption::groupInfo};
            if (mayLeave)
                options.append(ConversationOption::leaveGroup);
            // Being admin counts only together with active membership; the same pair decides
            // isAdmin below.
            if (active && admin)
                options.append(ConversationOption::deleteGroup);
            add(e::updateConversationState{{
                .title = row->title.value_or(QStringLiteral("<unknown>")),
                .conversationOptions = options,
                .type = ConversationType::group,
                .otherUserId = std::optional<QString>(),
                .profilePicture = row->logo,
                .inputMode = derivedInputMode(active),
                .isAdmin = active && admin,
            }});
        },
        QStringLiteral("Unable to derive the group's state"));
}

// Also receives the results of the derivations themselves. The one that adds the event has already
// passed its generation check, so counting up here costs it nothing.
void ConversationMessagesViewModel::handle(e::updateConversationState event)
{
    // Reads of a derivation still running began before this change: their result is stale.
    ++m_derivation;
    apply(event.changes);
}

void ConversationMessagesViewModel::handle(e::updateInputMode event)
{
    apply({.inputMode = event.mode});
}

// ---- what the next messages carry ----

void ConversationMessagesViewModel::handle(e::addAttachments event)
{
    // The tray is busy while a send runs; what would be added then is not taken.
    // What is not taken leaves no thumbnail behind.
    if (m_state.isSending) {
        for (const FileAttachment &attachment : event.attachments)
            discardTemporaryFilesOf(attachment);
        return;
    }
    // The tray holds at most eight. With six pending and four new ones the list has ten entries,
    // the files of indexes 8 and 9 are discarded, and the first eight stay. Discarding has to come
    // before the resize, which drops those entries.
    QList<FileAttachment> attachments = m_state.attachments + event.attachments;
    for (qsizetype index = 8; index < attachments.size(); ++index)
        discardTemporaryFilesOf(attachments[index]);
    // The test matters: resizing a shorter list to eight would fill it up with empty attachments.
    if (attachments.size() > 8)
        attachments.resize(8);
    apply({.attachments = attachments});
}

void ConversationMessagesViewModel::handle(e::removeAttachment event)
{
    QList<FileAttachment> attachments = m_state.attachments;
    const qsizetype index = attachments.indexOf(event.attachment);
    if (index < 0)
        return;
    attachments.removeAt(index);
    // The state lets go of the attachment before its files are removed, so listeners are told
    // first.
    apply({.attachments = attachments});
    discardTemporaryFilesOf(event.attachment);
}

void ConversationMessagesViewModel::handle(e::setBurnDuration event)
{
    // An event without a duration still fills the outer optional of the change, with nothing
    // inside. It therefore clears the setting instead of keeping it.
    apply({.burnDuration = event.duration});
}

void ConversationMessagesViewModel::handle(e::updateChannel event)
{
    apply({.channel = event.channel});
}

void ConversationMessagesViewModel::handle(e::updateGeofence event)
{
    apply({.geofence = event.geofence});
}

// ---- the quote ----

void ConversationMessagesViewModel::handle(e::setQuotedMessage event)
{
    // A new version makes a selection that is still being read give up, even when this event only
    // clears the quote.
    const int version = ++m_quoteSelectionVersion;
    m_quotedMessage.cancel();
    const std::optional<QString> id = event.quotedMessageId;
    if (!id) {
        apply({.quotedMessageId = std::optional<QString>()});
        return;
    }
    // The message is read before it becomes the quote, and until then the earlier quote stays in
    // the state. If it turns out not to be quotable, the earlier one is cleared as well.
    startDetached(
        this,
        [this, id, version]() -> GuardedTask {
            const bool quotable = co_await readQuotable(m_messages, *id, m_state.conversationId);
            if (isClosed() || version != m_quoteSelectionVersion)
                co_return;
            if (!quotable) {
                apply({.quotedMessageId = std::optional<QString>()});
                co_return;
            }
            watchQuotedMessage(*id, version);
            apply({.quotedMessageId = id});
        },
        QStringLiteral("Unable to select the quoted message"));
}

// Clears the quote when its message is deleted, timed out, burnt or gone. The clock is consulted
// only when a row arrives; a burn time that passes without a new row is noticed by quoteCheck
// before the send.
void ConversationMessagesViewModel::watchQuotedMessage(const QString &messageId, int version)
{
    if (!m_messages)
        return;
    m_quotedMessage = m_messages->getMessageById(messageId).watchSingleOrNull(
        [this, messageId, version](std::optional<Message> row) {
            // A late answer for a quote that has been replaced or cleared is ignored.
            if (isClosed() || version != m_quoteSelectionVersion || m_state.quotedMessageId != messageId)
                return;
            if (!isQuotable(row, m_state.conversationId, screenClock().nowUtc()))
                add(e::clearQuotedMessageIfCurrent{messageId, version});
        },
        [](std::exception_ptr error) { logger().e(QStringLiteral("Unable to follow the quoted message"), describeException(error)); });
}

void ConversationMessagesViewModel::handle(e::clearQuotedMessageIfCurrent event)
{
    // Both values must match. Choosing the same message twice gives the same id but a higher
    // version, so a clear meant for the first choice does not remove the second.
    if (m_quoteSelectionVersion != event.selectionVersion || m_state.quotedMessageId != event.quotedMessageId)
        return;
    ++m_quoteSelectionVersion;
    m_quotedMessage.cancel();
    apply({.quotedMessageId = std::optional<QString>()});
}

// Ends the watch on the sent quote but returns the change instead of applying it, so that the
// caller can write it together with the end of the send. An empty result leaves the state's quote
// alone.
ConversationMessagesState::Changes ConversationMessagesViewModel::clearSentQuote(const std::optional<QString> &sentQuote)
{
    // A quote chosen while the send ran stays for the next message.
    if (!sentQuote || m_state.quotedMessageId != sentQuote)
        return {};
    ++m_quoteSelectionVersion;
    m_quotedMessage.cancel();
    return {.quotedMessageId = std::optional<QString>()};
}

// ---- sending ----

bool ConversationMessagesViewModel::beginSend(const ConversationMessagesState::Changes &extra)
{
    // Refuses when the conversation is read-only or a send is running. Callers run this before
    // they start their task, so a second click finds isSending already set. The extra changes go
    // into the same write, so the tray empties and turns busy at once.
    if (m_state.inputMode == MessagesInputMode::none || m_state.isSending)
        return false;
    ConversationMessagesState::Changes changes = extra;
    changes.isSending = true;
    apply(changes);
    return true;
}

// Gives the id to send with, or none. A quote that is no longer quotable does not stop the send:
// the message goes out without it.
QCoro::Task<std::optional<QString>> ConversationMessagesViewModel::quoteCheck()
{
    // Reads the state before its only wait; it stops there with OwnerGoneException when the view
    // model went meanwhile (its callers are guarded work of the view model).
    const int version = m_quoteSelectionVersion;
    const std::optional<QString> id = m_state.quotedMessageId;
    if (!id)
        co_return std::nullopt;
    QCoro::Task<bool> reading = readQuotable(m_messages, *id, m_state.conversationId);
    const bool quotable = co_await guard(this, std::move(reading));
    if (quotable)
        co_return id;
    // Clears only the quote that was checked. One chosen during the read stays in the state,
    // though this send does not carry it.
    if (!isClosed() && m_quoteSelectionVersion == version && m_state.quotedMessageId == id) {
        ++m_quoteSelectionVersion;
        m_quotedMessage.cancel();
        apply({.quotedMessageId = std::optional<QString>()});
    }
    co_return std::nullopt;
}

void ConversationMessagesViewModel::handle(e::sendMessage event)
{
    // Has to be copied before beginSend, which empties the tray.
    const QList<FileAttachment> attachments = m_state.attachments;
    // The pending attachments leave the tray as the send starts; only failed ones come back.
    if (!beginSend({.attachments = QList<FileAttachment>()}))
        return;
    startDetached(
        this,
        [this, event, attachments]() -> GuardedTask {
            // Remembered before the wait, because clearSentQuote later compares it with the quote
            // the state holds by then.
            const std::optional<QString> sentQuote = m_state.quotedMessageId;
            const std::optional<QString> quote = co_await quoteCheck();
            const bool hasText = event.text && !event.text->trimmed().isEmpty();
            std::vector<QCoro::Task<>> sends;
            // The text goes in first, then the attachments in tray order; the evaluation below
            // relies on these positions. Blank text is not sent.
            if (hasText && m_messages) {
                sends.push_back(m_messages->sendTextMessage(m_state.conversationId, TextPayload{*event.text, event.mentions},
                                                            m_state.burnDuration, m_state.channel, m_state.geofence, quote));
            }
            for (const FileAttachment &attachment : attachments) {
                if (m_messages)
                    sends.push_back(m_messages->sendAttachmentMessage(m_state.conversationId, withBaseName(attachment),
                                                                      m_state.burnDuration, m_state.channel, m_state.geofence, quote));
            }
            // With a text and two attachments three results are expected: index 0 for the text, 1
            // and 2 for the attachments. Without text the attachments begin at 0.
            const std::size_t expected = (hasText ? 1 : 0) + std::size_t(attachments.size());
            std::vector<bool> succeeded = co_await sendSideBySide(std::move(sends));
            // Without a repository nothing was stored.
            succeeded.resize(expected, false);
            // Without text there may be no result at all, so the test of hasText has to come
            // before front() is read.
            const bool textSent = !hasText || succeeded.front();
            QList<FileAttachment> failed;
            for (qsizetype index = 0; index < attachments.size(); ++index) {
                if (!succeeded[std::size_t(index) + (hasText ? 1 : 0)])
                    failed.append(attachments[index]);
            }
            // If any part failed, the quote stays for another try. With two attachments of which
            // the second fails, only that one returns to the tray.
            const bool allSent = textSent && failed.isEmpty();
            ConversationMessagesState::Changes changes = allSent ? clearSentQuote(sentQuote) : ConversationMessagesState::Changes{};
            changes.isSending = false;
            // Set only when something failed; otherwise the field stays out of the change and the
            // tray keeps what it holds.
            if (!failed.isEmpty())
                changes.attachments = failed + m_state.attachments;
            // The composer learns the outcome while it is still busy, then the send controls return.
            emit sendMessageFinished(hasText && textSent);
            apply(changes);
            if (!allSent)
                showErrorToast(kSendFailed);
        },
        QStringLiteral("Unable to send the message"));
}

void ConversationMessagesViewModel::handle(e::sendAudioRecording event)
{
    // The lambda uses m_messages without a test, because sendOnItsOwn calls it only when there is
    // a repository.
    sendOnItsOwn(
        [this, attachment = event.attachment](const std::optional<QString> &quote) {
            return m_messages->sendAttachmentMessage(m_state.conversationId, withBaseName(attachment), m_state.burnDuration,
                                                     m_state.channel, m_state.geofence, quote);
        },
        AfterSend::backToText, QStringLiteral("Unable to send the voice recording"),
        [this, recording = event.attachment.path](bool sent) {
            // A sent recording was moved into the attachment storage; one that failed stays
            // until the pane closes (or the recorder cancels it).
            if (sent)
                return;
            // Once the view model is closed, onClose has already gone through m_unsentRecordings,
            // so a path added now would not be picked up there.
            if (isClosed())
                discardTemporaryMediaFile(recording);
            else
                m_unsentRecordings.append(recording);
        });
}

void ConversationMessagesViewModel::handle(e::sendGiphy event)
{
    // The input mode is kept and there is no temporary file to settle, so no finishing callback is
    // given.
    sendOnItsOwn(
        [this, payload = event.payload](const std::optional<QString> &quote) {
            return m_messages->sendGiphyMessage(m_state.conversationId, payload, m_state.burnDuration, m_state.channel, m_state.geofence,
                                                quote);
        },
        AfterSend::keepInputMode, QStringLiteral("Unable to send the GIF"));
}

// Sends one message apart from the composer's text and tray, which both stay as they are. The
// callback finished learns the outcome, including false for a send that was refused at the start.
void ConversationMessagesViewModel::sendOnItsOwn(std::function<QCoro::Task<>(const std::optional<QString> &quote)> makeSend,
                                                 AfterSend after, const QString &what, std::function<void(bool sent)> finished)
{
    // A refused send shows no toast, but it still reports back, so that a recording is kept track
    // of.
    if (!beginSend()) {
        if (finished)
            finished(false);
        return;
    }
    startDetached(
        this,
        [this, makeSend = std::move(makeSend), after, finished = std::move(finished)]() -> GuardedTask {
            const std::optional<QString> sentQuote = m_state.quotedMessageId;
            const std::optional<QString> quote = co_await quoteCheck();
            // The send is made after the quote check, with the settings the state holds then.
            std::vector<QCoro::Task<>> sends;
            if (m_messages)
                sends.push_back(makeSend(quote));
            const std::vector<bool> succeeded = co_await sendSideBySide(std::move(sends));
            // Without a repository the batch is empty and the wait ends at once. The empty result
            // counts as not sent, and the user gets the same toast as for a failure.
            const bool sent = !succeeded.empty() && succeeded.front();
            ConversationMessagesState::Changes changes = sent ? clearSentQuote(sentQuote) : ConversationMessagesState::Changes{};
            changes.isSending = false;
            // Back to the text input, unless the conversation became read-only meanwhile.
            if (sent && after == AfterSend::backToText && m_state.inputMode == MessagesInputMode::audioRecord)
                changes.inputMode = MessagesInputMode::normal;
            apply(changes);
            if (!sent)
                showErrorToast(kSendFailed);
            // Called after the state has changed, so the callback finds the send already ended.
            if (finished)
                finished(sent);
        },
        what);
}

// ---- what QML reads and calls ----

QVariantList ConversationMessagesViewModel::conversationOptionEntries() const
{
    QVariantList entries;
    // Each entry carries the enum's number for the choice and the label for display, in menu
    // order.
    for (ConversationOption option : m_state.conversationOptions)
        entries.append(QVariantMap{{QStringLiteral("option"), int(option)}, {QStringLiteral("label"), conversationOptionLabel(option)}});
    return entries;
}

QVariantList ConversationMessagesViewModel::attachmentEntries() const
{
    QVariantList entries;
    for (const FileAttachment &attachment : m_state.attachments) {
        // A missing thumbnail is given as an empty string, so the key is there for each entry.
        entries.append(QVariantMap{{QStringLiteral("filename"), attachment.filename},
                                   {QStringLiteral("path"), attachment.path},
                                   {QStringLiteral("thumbPath"), attachment.thumbPath.value_or(QString())},
                                   {QStringLiteral("type"), fileAttachmentTypeName(attachment.type)}});
    }
    return entries;
}

QString ConversationMessagesViewModel::burnDurationLabel() const
{
    return m_state.burnDuration ? label(*m_state.burnDuration) : QString();
}

QStringList ConversationMessagesViewModel::burnDurationLabels()
{
    // The labels follow the order of kBurnDurations, so the position of a label is the index
    // setBurnDurationIndex takes.
    QStringList labels;
    for (BurnDuration duration : kBurnDurations)
        labels.append(label(duration));
    return labels;
}

void ConversationMessagesViewModel::setQuotedMessageId(const QString &messageId)
{
    // An empty id stands for no quote and clears the current one.
    add(e::setQuotedMessage{messageId.isEmpty() ? std::optional<QString>() : std::optional<QString>(messageId)});
}

void ConversationMessagesViewModel::submitComposer(const QVariant &text, const QVariantList &mentions)
{
    // Blank input has two meanings: with an empty tray the button opens the recorder, and with
    // attachments it sends them without text. Text of spaces only counts as blank.
    if (text.isNull() || !text.isValid() || text.toString().trimmed().isEmpty()) {
        if (m_state.attachments.isEmpty())
            add(e::updateInputMode{MessagesInputMode::audioRecord});
        else
            add(e::sendMessage{std::nullopt, {}});
        return;
    }
    QList<UserMention> userMentions;
    for (const QVariant &entry : mentions) {
        const QVariantMap map = entry.toMap();
        // A missing key gives an empty user id or 0.
        userMentions.append(UserMention{map.value(QStringLiteral("userId")).toString(), map.value(QStringLiteral("startIndex")).toInt(),
                                        map.value(QStringLiteral("length")).toInt()});
    }
    // The text is passed on as typed. Trimming it here could remove leading spaces and shift the
    // start indexes of the mentions.
    add(e::sendMessage{text.toString(), userMentions});
}

void ConversationMessagesViewModel::updateInputMode(int mode)
{
    // Keeps the cast within the enum: 0 to 2 are taken, while -1 or 3 is ignored.
    if (mode < 0 || mode > int(MessagesInputMode::none))
        return;
    add(e::updateInputMode{MessagesInputMode(mode)});
}

void ConversationMessagesViewModel::sendAudioRecordingFile(const QString &path)
{
    // The name is the last part of the path, and a recording has no thumbnail.
    add(e::sendAudioRecording{FileAttachment{QFileInfo(path).fileName(), path, std::nullopt, FileAttachmentType::audio}});
}

void ConversationMessagesViewModel::setBurnDurationIndex(int index)
{
    // An index outside the list, such as -1, turns the burn duration off.
    if (index < 0 || index >= int(kBurnDurations.size())) {
        add(e::setBurnDuration{std::nullopt});
        return;
    }
    add(e::setBurnDuration{kBurnDurations[std::size_t(index)]});
}

void ConversationMessagesViewModel::toggleChannel()
{
    add(e::updateChannel{m_state.channel == MessageChannel::tolvicOn ? MessageChannel::tolvicOff : MessageChannel::tolvicOn});
}

void ConversationMessagesViewModel::clearGeofence()
{
    add(e::updateGeofence{std::nullopt});
}

void ConversationMessagesViewModel::setGeofence(const QVariantMap &geofence)
{
    // A missing key gives 0 for a number and empty text for the name or address.
    PayloadGeofence chosen;
    chosen.lat = geofence.value(QStringLiteral("lat")).toDouble();
    chosen.lon = geofence.value(QStringLiteral("lon")).toDouble();
    chosen.radius = geofence.value(QStringLiteral("radius")).toDouble();
    chosen.name = geofence.value(QStringLiteral("name")).toString();
    chosen.address = geofence.value(QStringLiteral("address")).toString();
    add(e::updateGeofence{chosen});
}

void ConversationMessagesViewModel::sendGiphy(const QString &giphyId)
{
    GiphyPayload payload;
    payload.giphy = giphyId;
    add(e::sendGiphy{payload});
}

// Does nothing for groups, after closing, or when no call starter is registered.
QCoro::Task<> ConversationMessagesViewModel::startCall(CallMode mode)
{
    if (isClosed() || m_state.type != ConversationType::oneToOne)
        co_return;
    // Looked up at each call, unlike the repositories, which are fetched once in the constructor.
    const std::shared_ptr<CallStarter> calls = ServiceRegistry::instance().tryFind<CallStarter>();
    if (!calls || !calls->start)
        co_return;
    CallTarget target;
    target.type = m_state.type;
    target.conversationId = m_state.conversationId;
    target.otherUserId = m_state.otherUserId;
    target.profilePicture = m_state.profilePicture;
    target.title = m_state.title;
    // Everything the call needs is copied: the view model may close while it starts.
    QCoro::Task<> starting = calls->start(mode, std::move(target));
    co_await std::move(starting);
}

void ConversationMessagesViewModel::startCallWith(int mode)
{
    // 0 stands for audio and 1 for video; other numbers are ignored.
    if (mode != 0 && mode != 1)
        return;
    startDetached(
        this, [this, mode]() -> GuardedTask { co_await startCall(mode == 0 ? CallMode::audio : CallMode::video); },
        QStringLiteral("Unable to start the call"));
}

void ConversationMessagesViewModel::removeAttachmentAt(int index)
{
    // The index may come from a list that has changed since, so it is tested before use. The event
    // carries the attachment itself, not its position.
    if (index < 0 || index >= m_state.attachments.size())
        return;
    add(e::removeAttachment{m_state.attachments[index]});
}

} // namespace tolvic
