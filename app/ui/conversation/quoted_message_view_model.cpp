/*
 * Turns the id of a quoted message into a small display state: the message, its sender's name and
 * a one-line preview. A live query on the message row hands its results to _syncMessage, which
 * either empties the state or reads sender and text in a detached task, reads the row again,
 * publishes the state and arms a timer for the burn time. m_syncGeneration ties these steps
 * together: a new row or a changed input raises it, so tasks and timers started earlier can no
 * longer write the state. Loading begins at componentComplete; setters called before that only
 * store and announce their values.
 */
#include "ui/conversation/quoted_message_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "ui/components/screen_context.h"

#include <chrono>

namespace tolvic {

namespace {

const QString kLoadError = QStringLiteral("Error loading quoted message");

// A deleted or timed-out message does not count as protected, even on the tolvicOn channel, so
// asking for face recognition is kept for messages that still have content.
bool isProtected(const Message &message)
{
    return message.channel == MessageChannel::tolvicOn && !message.deletedAt && !message.timedOutAt;
}

} // namespace

QuotedMessageViewModel::QuotedMessageViewModel(QObject *parent)
    : ViewModel(parent)
{
    auto &registry = ServiceRegistry::instance();
    m_reads = MessageReads::ofSignedInUser();
    m_messages = registry.tryFind<MessageRepository>();
    m_users = registry.tryFind<UserRepository>();
}

QuotedMessageViewModel::~QuotedMessageViewModel() = default;

// Ends the timer and the live query. A detached read still under way is stopped by the isClosed()
// test in _isCurrentSync instead.
void QuotedMessageViewModel::onClose()
{
    m_expirationTimer.reset();
    m_subscription.cancel();
}

void QuotedMessageViewModel::componentComplete()
{
    // Until this is set, restart() does nothing, so inputs assigned one by one lead to a single
    // load with all of them in place.
    m_complete = true;
    _load();
}

void QuotedMessageViewModel::setQuotedMessageId(const QString &id)
{
    if (id == m_quotedMessageId)
        return;
    m_quotedMessageId = id;
    emit inputsChanged();
    restart();
}

void QuotedMessageViewModel::setConversationId(const QString &id)
{
    if (id == m_conversationId)
        return;
    m_conversationId = id;
    emit inputsChanged();
    restart();
}

void QuotedMessageViewModel::setFaceVerified(bool verified)
{
    if (verified == m_isFaceVerified)
        return;
    m_isFaceVerified = verified;
    emit inputsChanged();
    // The preview is worked out during a sync, so a changed verification needs a new one. When it
    // turns false, the text shown so far is cleared before the reload.
    restart();
}

void QuotedMessageViewModel::restart()
{
    if (!m_complete || isClosed())
        return;
    // Another quote, or the same one read anew: nothing of the old one is shown meanwhile.
    ++m_syncGeneration;
    m_expirationTimer.reset();
    // Cleared before _load(), which returns without a query when the id is empty or there is no
    // repository; the quote then stays hidden.
    setState(QuotedMessageState{});
    _load();
}

std::optional<QString> QuotedMessageViewModel::unavailableQuotedMessagePreview(const Message &message, const QDateTime &nowUtc)
{
    if (message.deletedAt)
        return QStringLiteral("Message deleted");
    // The burn time itself already counts as over: with burnAt at 10:00:05.000, a check at exactly
    // 10:00:05.000 gives the notice, one a millisecond earlier does not.
    if (message.timedOutAt || (message.burnAt && !(message.burnAt->toDateTime() > nowUtc)))
        return QStringLiteral("Message timed out");
    return std::nullopt;
}

// The order of the tests matters: unavailable comes before protected, and protected before
// unopened burn-after-reading. The switch that may return the message's own text is reached only
// when none of them applies.
QString QuotedMessageViewModel::_resolvePreviewText(const Message &message, bool isFaceVerified, const QString &signedInUserId,
                                                    const std::optional<QString> &text, const QDateTime &nowUtc)
{
    if (const auto unavailable = unavailableQuotedMessagePreview(message, nowUtc))
        return *unavailable;
    if (isProtected(message) && !isFaceVerified)
        return QStringLiteral("Face recognition required");
    // An unopened burn-after-reading message of someone else is read only by opening it.
    if (message.burnDuration && !message.burnAt && message.senderId != signedInUserId)
        return QStringLiteral("Burn After Reading Message");
    switch (message.type) {
    case MessageType::text:
        return text.value_or(QStringLiteral("Message"));
    case MessageType::attachment:
        return QStringLiteral("Attachment");
    case MessageType::giphy:
        return QStringLiteral("GIF");
    case MessageType::myLocation:
        return QStringLiteral("Location");
    case MessageType::command:
        return QStringLiteral("Message");
    case MessageType::system:
        return QStringLiteral("System message");
    case MessageType::request:
        return QStringLiteral("Request");
    case MessageType::call:
        return QStringLiteral("Call");
    }
    return QStringLiteral("Message");
}

void QuotedMessageViewModel::setState(QuotedMessageState state)
{
    emitState(this, m_state, std::move(state), &QuotedMessageViewModel::stateChanged);
}

void QuotedMessageViewModel::emitEmpty(int generation)
{
    if (_isCurrentSync(generation))
        setState(QuotedMessageState{});
}

void QuotedMessageViewModel::_load()
{
    // Cancelled before the early return, so that emptying the quoted id also stops following the
    // old message.
    m_subscription.cancel();
    if (!m_messages || m_quotedMessageId.isEmpty())
        return;
    m_subscription = m_messages->getMessageById(m_quotedMessageId)
                         .watchSingleOrNull([this](std::optional<Message> row) { _syncMessage(std::move(row)); },
                                            [](std::exception_ptr error) { logger().e(kLoadError, describeException(error)); });
}

void QuotedMessageViewModel::_syncMessage(std::optional<Message> row)
{
    // Each delivered row takes its own number. If row 5 arrives while the task of row 4 waits for
    // a read, that task finds 4 is no longer current and ends without touching the state.
    const int generation = ++m_syncGeneration;
    m_expirationTimer.reset();
    const QDateTime now = screenClock().nowUtc();
    // Only a message of the same conversation is ever shown.
    if (!row || row->conversationId != m_conversationId || unavailableQuotedMessagePreview(*row, now)) {
        emitEmpty(generation);
        return;
    }
    const Message message = *row;
    startDetached(
        this,
        [this, message, generation]() -> GuardedTask {
            try {
                std::optional<QString> senderName;
                if (m_users) {
                    const std::optional<User> sender = co_await m_users->getUser(message.senderId).getSingleOrNull();
                    if (sender)
                        senderName = sender->firstName + QLatin1Char(' ') + sender->lastName;
                }
                std::optional<QString> text;
                if (message.type == MessageType::text && m_reads) {
                    const std::optional<TextMessage> textRow = co_await m_reads->textOf(message.id).getSingleOrNull();
                    if (textRow)
                        text = textRow->text_;
                }
                if (!_isCurrentSync(generation))
                    co_return;
                // The row may have changed while the names were read.
                const std::optional<Message> again = co_await m_messages->getMessageById(message.id).getSingleOrNull();
                if (!_isCurrentSync(generation))
                    co_return;
                // The clock is read again because the reads may have outlasted the burn time; the
                // earlier check no longer proves that the message may be shown.
                const QDateTime now = screenClock().nowUtc();
                if (!again || again->conversationId != m_conversationId || unavailableQuotedMessagePreview(*again, now)) {
                    setState(QuotedMessageState{});
                    co_return;
                }
                const QString preview = _resolvePreviewText(*again, m_isFaceVerified, signedInUserId(), text, now);
                setState(QuotedMessageState{again, senderName.value_or(QStringLiteral("Unknown")), preview});
                _scheduleExpiration(*again, generation);
            } catch (...) {
                // An owner that is gone is no loading error: it is passed on rather than logged.
                if (isOwnerGone(std::current_exception()))
                    throw;
                logger().e(kLoadError, describeException(std::current_exception()));
            }
        },
        kLoadError);
}

void QuotedMessageViewModel::_scheduleExpiration(const Message &row, int generation)
{
    if (!row.burnAt)
        return;
    Clock &clock = screenClock();
    // With burnAt at 10:00:05 and the clock at 10:00:02 the timer gets 3000 ms, then empties the
    // state. The generation it carries keeps a late firing from clearing a newer quote.
    const qint64 remaining = clock.nowUtc().msecsTo(row.burnAt->toDateTime());
    if (remaining < 0)
        return;
    m_expirationTimer = clock.startTimer(std::chrono::milliseconds(remaining), false, [this, generation] { emitEmpty(generation); });
}

} // namespace tolvic
