/*
 * Shows a save request and sends the answer to it. A live query on the request row starts a read
 * of the surrounding rows for a delivered request; readFacts gathers them into RequestFacts, and
 * stateFor turns those into texts and permissions without any further reading. m_version lets only
 * the read of the latest row publish its state. Answers take a separate path: answer() checks the
 * current state, sendAnswer does the sending and reports by toast, and m_answering blocks a second
 * answer until finishAnswer. The message has to be set before start(), which fixes it.
 */
#include "ui/conversation/request_message_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "backend/utils/string_ext.h"
#include "ui/components/display_text.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"

namespace tolvic {

namespace {

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it suspends. Rows that are not found leave their facts empty, and stateFor decides
// what that means.
QCoro::Task<RequestFacts> readFacts(std::shared_ptr<MessageReads> reads, std::shared_ptr<UserRepository> users, Message message,
                                    RequestMessage request, QString me)
{
    RequestFacts facts;
    facts.request = request;
    facts.message = message;
    facts.me = me;
    std::optional<User> requester;
    if (users) {
        QCoro::Task<std::optional<User>> reading = users->getUser(message.senderId).getSingleOrNull();
        requester = co_await std::move(reading);
    }
    if (requester)
        facts.requesterName = fullName(*requester).trimmed();
    QCoro::Task<std::optional<Message>> referencing = reads->message(request.referencedMessageId).getSingleOrNull();
    facts.referenced = co_await std::move(referencing);
    QCoro::Task<std::optional<AttachmentMessage>> attaching = reads->attachmentOf(request.referencedMessageId).getSingleOrNull();
    facts.attachment = co_await std::move(attaching);
    co_return facts;
}

// Runs to its end even when the message leaves the screen: the answer is sent and toasted.
QCoro::Task<> sendAnswer(std::shared_ptr<MessageReads> reads, std::shared_ptr<MessageRepository> messages, Message message,
                         RequestMessage request, RequestPayload payload, QString me, bool accept)
{
    // Failures of reading devices or sending end here and are not thrown on, so the caller still
    // reaches finishAnswer() and the user gets one toast either way.
    std::exception_ptr failure;
    try {
        QStringList recipients;
        if (!me.isEmpty()) {
            // The answer goes to the requester, who is the sender of the request's message.
            // Without a signed-in user id the device list is not read and the recipients stay
            // empty.
            QCoro::Task<std::vector<UserDevice>> reading = reads->activeDevicesOf(message.senderId, me).get();
            const std::vector<UserDevice> devices = co_await std::move(reading);
            for (const UserDevice &device : devices)
                recipients.append(device.id);
        }
        if (!messages)
            throw TextException(QStringLiteral("Messages are not available"));
        QCoro::Task<> sending = messages->sendRequestMessage(message.conversationId, payload, recipients, request.messageId);
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(accept ? QStringLiteral("Error while approving save request") : QStringLiteral("Error while declining save request"),
                   describeException(failure));
        showErrorToast(accept ? QStringLiteral("Failed to approve save request") : QStringLiteral("Failed to decline save request"));
    } else {
        showSuccessToast(accept ? QStringLiteral("Save request approved") : QStringLiteral("Save request declined"));
    }
}

} // namespace

RequestMessageViewModel::RequestMessageViewModel(QObject *parent)
    : ViewModel(parent)
    , m_me(signedInUserId())
{
    auto &registry = ServiceRegistry::instance();
    m_reads = MessageReads::ofSignedInUser();
    m_messages = registry.tryFind<MessageRepository>();
    m_users = registry.tryFind<UserRepository>();
}

RequestMessageViewModel::~RequestMessageViewModel() = default;

void RequestMessageViewModel::onClose()
{
    m_query.cancel();
}

// Once started, the message is fixed: the query follows its id and later tasks copy its row, so a
// replacement would mix two messages.
void RequestMessageViewModel::setMessage(const MessageItem &message)
{
    if (m_started || message == m_message)
        return;
    m_message = message;
    emit messageChanged();
}

void RequestMessageViewModel::start()
{
    if (m_started || isClosed() || !m_reads || !m_message.valid)
        return;
    // Set only after all conditions hold, so a call that came too early, such as one without a
    // valid message, can be repeated. Afterwards a second call cannot start another query.
    m_started = true;
    m_query = m_reads->requestOf(m_message.row.id)
                  .watchSingleOrNull([this](std::optional<RequestMessage> row) { onRow(std::move(row)); },
                                     [](std::exception_ptr error) {
                                         logger().e(QStringLiteral("Error while loading request message"), describeException(error));
                                     });
}

bool RequestMessageViewModel::showsButtons() const
{
    return m_state.request && m_state.request->type == RequestMessageType::requestToSave && m_state.canRespond && !m_state.unavailable;
}

void RequestMessageViewModel::onRow(std::optional<RequestMessage> row)
{
    if (isClosed())
        return;
    // Raised before the test for a missing row, so that a read still running for an older row
    // cannot bring the request back after the state was emptied.
    const int version = ++m_version;
    if (!row) {
        tolvic::emitState(this, m_state, RequestMessageState(), &RequestMessageViewModel::stateChanged);
        return;
    }
    // A failure is logged as "Error while loading request message" and leaves the state as it is.
    startDetached(
        this,
        [this, version, reads = m_reads, users = m_users, message = m_message.row, request = *row, me = m_me]() -> GuardedTask {
            const RequestFacts facts = co_await readFacts(reads, users, message, request, me);
            takeFacts(version, facts);
        },
        QStringLiteral("Error while loading request message"));
}

void RequestMessageViewModel::takeFacts(int version, std::optional<RequestFacts> facts)
{
    // A newer row came meanwhile: its own read decides.
    if (isClosed() || version != m_version || !facts)
        return;
    tolvic::emitState(this, m_state, stateFor(*facts), &RequestMessageViewModel::stateChanged);
}

// Works from the facts alone. Example: A asks to save report.pdf, which B sent in the same
// conversation. For B, canRespond is true and the title says that A requested to save the file;
// for A, the title begins with "You requested to save" and canRespond is false.
RequestMessageState RequestMessageViewModel::stateFor(const RequestFacts &facts)
{
    RequestMessageState state;
    state.request = facts.request;
    const bool mine = facts.message.senderId == facts.me;
    // These tests need the referenced message. When it is not found, the request is not marked
    // unavailable: its texts are still built, but canRespond stays false. Returning early leaves
    // title, subtitle and file name empty and canRespond false.
    if (facts.referenced) {
        const bool otherConversation = facts.referenced->conversationId != facts.message.conversationId;
        const bool ownMessage = facts.referenced->senderId == facts.message.senderId;
        if (otherConversation || !facts.attachment || ownMessage) {
            state.unavailable = true;
            return state;
        }
    }
    const auto trimmedOrNone = [](const std::optional<QString> &text) -> std::optional<QString> {
        if (!text || text->trimmed().isEmpty())
            return std::nullopt;
        return text->trimmed();
    };
    // The name in the request row comes first, then the attachment's. A name of blanks only counts
    // as none, so "   " falls through to the next source and finally to "this file". The state
    // keeps the trimmed name; the isolated form is used only inside the sentence.
    state.filename = trimmedOrNone(facts.request.filename);
    if (!state.filename && facts.attachment)
        state.filename = trimmedOrNone(facts.attachment->filename);
    // The file's name (and who asks) set apart from the sentence: no bidirectional control in a
    // name changes what the file appears to be.
    const QString file = state.filename ? display_text::isolatedName(*state.filename) : QStringLiteral("this file");
    state.canRespond = facts.request.type == RequestMessageType::requestToSave && facts.referenced && !facts.me.isEmpty()
                       && facts.referenced->senderId == facts.me;
    switch (facts.request.type) {
    // Neither title nor subtitle is set for this type.
    case RequestMessageType::unknown:
        break;
    case RequestMessageType::requestToSave: {
        const QString name = facts.requesterName && !facts.requesterName->isEmpty() ? display_text::isolatedName(*facts.requesterName)
                                                                                    : QStringLiteral("Someone");
        state.title = mine ? QStringLiteral("You requested to save ") + file + QLatin1Char('.')
                           : name + QStringLiteral(" requested to save ") + file + QLatin1Char('.');
        break;
    }
    case RequestMessageType::acceptRelease:
        state.title = QStringLiteral("Save request for ") + file + QStringLiteral(" approved");
        if (mine)
            state.subtitle = QStringLiteral("Your save request was accepted.");
        break;
    case RequestMessageType::declined:
        state.title = QStringLiteral("Save request declined.");
        state.subtitle = mine ? QStringLiteral("Your save request was declined.") : QStringLiteral("You declined this save request.");
        break;
    }
    return state;
}

void RequestMessageViewModel::onAccept()
{
    answer(true);
}

void RequestMessageViewModel::onDecline()
{
    answer(false);
}

// The conditions are tested here again and not left to the hidden buttons, because onAccept and
// onDecline can be called from QML at any time.
void RequestMessageViewModel::answer(bool accept)
{
    if (isClosed() || m_answering || !m_state.request || !m_state.canRespond || m_state.unavailable || !m_reads)
        return;
    RequestPayload payload;
    payload.requestType = accept ? RequestPayloadType::acceptRelease : RequestPayloadType::declined;
    // Falls back to the name as the request row has it when the state holds none, which is the
    // case for a missing or blank name.
    payload.filename = m_state.filename ? m_state.filename : m_state.request->filename;
    // This is the id of the message asked for; the request's own messageId is handed to
    // sendRequestMessage separately.
    payload.messageId = m_state.request->referencedMessageId;
    // Set before the task starts, so a second tap finds the answer already on its way. The task
    // works on copies of request and payload, so a row arriving meanwhile does not change what is
    // sent.
    m_answering = true;
    emit isAnsweringChanged();
    startDetached(
        this,
        [this, reads = m_reads, messages = m_messages, message = m_message.row, request = *m_state.request, payload, me = m_me,
         accept]() -> GuardedTask {
            co_await sendAnswer(reads, messages, message, request, payload, me, accept);
            finishAnswer();
        },
        accept ? QStringLiteral("Error while approving save request") : QStringLiteral("Error while declining save request"));
}

// Runs after success and after a failure caught in sendAnswer, so a failed answer can be tried
// again as long as the state still allows it.
void RequestMessageViewModel::finishAnswer()
{
    if (!m_answering)
        return;
    m_answering = false;
    emit isAnsweringChanged();
}

} // namespace tolvic
