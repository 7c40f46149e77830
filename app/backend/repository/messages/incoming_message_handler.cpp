#include "backend/repository/messages/incoming_message_handler.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/type_failure.h"
#include "backend/logger.h"
#include "backend/notifications/local_notification_service.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"
#include "backend/repository/messages/message_cleanup.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/messages/message_rows.h"
#include "backend/repository/messages/read_once_bar_message_view_registry.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/repository/sync/local_failure.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/utils/safe_names.h"

#include <QElapsedTimer>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace tolvic {

using Event = Query$SyncEventsQuery$syncEvents;

// One decrypted message and what the transaction needs to know about it.
struct IncomingMessageHandler::Context {
    QString userId;
    QString ownDeviceId;
    QString messageId;
    QString conversationId;
    // The owner of the sending device: as recorded here, or as the server lists it.
    QString senderId;
    QString senderDeviceId;
    // The session the message came over.
    QString sessionId;
    PayloadMessage payload;
    Timestamp now;
    Timestamp eventTime;
    // The server's time of the event, when its text is one: when the server took the message.
    std::optional<Timestamp> takenAt;
    // Whether a read-once view of the event's conversation was open before the write.
    bool conversationOpen = false;
};

// What a transaction did that the event loop finishes afterwards: log lines, the read-once
// messages left visible in an open view, and whether to raise a notification.
struct IncomingMessageHandler::Effects {
    QStringList refused;
    QStringList errors;
    QStringList readOnceShown;
    bool notify = false;
};

namespace {

// Debug lines that are built per event are only built when they would be written.
bool debugLogged()
{
    return static_cast<int>(Logger::level()) <= static_cast<int>(LogLevel::debug);
}

using Context = IncomingMessageHandler::Context;
using Effects = IncomingMessageHandler::Effects;

template<typename Payload>
Payload decode(const Event &event)
{
    nlohmann::ordered_json json;
    try {
        json = nlohmann::ordered_json::parse(event.payload().toStdString());
    } catch (const nlohmann::ordered_json::exception &) {
        throw TypeFailure("the payload of sync event " + event.id().toStdString() + " is not JSON");
    }
    return Payload::fromJson(json);
}

// The event's time in UTC; `fallback` when the server's text does not parse.
Timestamp parsedTime(const QString &text, const Timestamp &fallback)
{
    const std::optional<Timestamp> time = serverTime(text);
    return time ? time->toUtc() : fallback;
}

// A failure of the database, the secret store or the account: the event must be offered again.
bool isStorageFailure(const std::exception_ptr &error)
{
    if (isLocalFailure(error))
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const SqliteException &) {
        return true;
    } catch (const MappingException &) {
        return true;
    } catch (const DatabaseStateException &) {
        return true;
    } catch (const InvalidDataException &) {
        return true;
    } catch (const AccountDisposedException &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Ids of an event become rows (and, for attachments, file names): only plain ids are taken.
bool hasUsableIds(const Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload &added)
{
    return isPlainId(added.messageId()) && isPlainId(added.conversationId()) && isPlainId(added.senderId())
           && isPlainId(added.senderDeviceId());
}

bool hasUsableIds(const Query$SyncEventsQuery$syncEvents$MESSAGE_attachmentUploadedPayload &uploaded)
{
    // The blob id only goes back to the server, which chose it.
    return isPlainId(uploaded.conversationId()) && isPlainId(uploaded.attachmentId());
}

void logUnusableIds(const Event &event)
{
    logger().e(QStringLiteral("Ignored message event %1: an id in it is not usable").arg(event.id()));
}

// A message handled without a message row (a command, an answer to a request): a second offer of
// its event finds it here, and is not decrypted again (the ratchet has moved on, so that would
// fail and answer a healthy session with decryptionError).
void rememberHandled(SqlExecutor &ex, const QString &messageId, const Timestamp &now)
{
    ex.execute(Query(QStringLiteral("INSERT OR IGNORE INTO handled_message (message_id, handled_at) VALUES (?, ?)"), messageId, now));
}

// One incoming message as its event names it.
struct Claim {
    QString messageId;
    QString deviceId;
    QString conversationId;
    QString senderId;
};

// What decides whether each of several incoming messages is looked at, in one read: whether it is
// stored or was handled already, the recorded owner of the sending device (null when not recorded),
// whether its row is marked deleted, and the member row of the named sender in the named
// conversation: whether one is here (`placed`), whether it is active (`active`) and its time
// (`member_since`). Rows in the order given, numbered by `position`.
Query incomingMessagesCheck(const std::vector<Claim> &messages)
{
    QStringList selects;
    std::vector<SqlValue> values;
    values.reserve(messages.size() * 10);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        selects << QStringLiteral("SELECT %1 AS position, "
                                  "EXISTS (SELECT 1 FROM message WHERE id = ?) AS stored, "
                                  "EXISTS (SELECT 1 FROM handled_message WHERE message_id = ?) AS handled, "
                                  "(SELECT user_id FROM user_device WHERE id = ?) AS owner, "
                                  "EXISTS (SELECT 1 FROM user_device WHERE id = ? AND deleted_at IS NOT NULL) AS marked, "
                                  "EXISTS (SELECT 1 FROM conversation_member WHERE conversation_id = ? AND user_id = ?) AS placed, "
                                  "EXISTS (SELECT 1 FROM conversation_member WHERE conversation_id = ? AND user_id = ? "
                                  "AND status IN (0, 1)) AS active, "
                                  "(SELECT updated_at FROM conversation_member WHERE conversation_id = ? AND user_id = ?) AS member_since")
                       .arg(i);
        values.push_back(detail::sqlValueOf(messages[i].messageId));
        values.push_back(detail::sqlValueOf(messages[i].messageId));
        values.push_back(detail::sqlValueOf(messages[i].deviceId));
        values.push_back(detail::sqlValueOf(messages[i].deviceId));
        for (int member = 0; member < 3; ++member) {
            values.push_back(detail::sqlValueOf(messages[i].conversationId));
            values.push_back(detail::sqlValueOf(messages[i].senderId));
        }
    }
    return Query(selects.join(QStringLiteral(" UNION ALL ")) + QStringLiteral(" ORDER BY position"), std::move(values));
}

bool isActiveMember(SqlExecutor &ex, const QString &conversationId, const QString &userId)
{
    return !ex.select(
                  Query(QStringLiteral("SELECT 1 FROM conversation_member WHERE conversation_id = ? AND user_id = ? AND status IN (0, 1)"),
                        conversationId, userId))
                .rows.empty();
}

std::optional<UserDevice> findDevice(SqlExecutor &ex, const QString &deviceId)
{
    return ex.selectSingleOrNull<UserDevice>(Query(QStringLiteral("SELECT * FROM user_device WHERE id = ?"), deviceId));
}

void refuse(Effects &effects, CommandType type, const Context &ctx)
{
    effects.refused << QStringLiteral("Refused command %1 from device %2").arg(toString(type), ctx.senderDeviceId);
}

void unknownDevice(Effects &effects, const QString &deviceId)
{
    effects.errors << QStringLiteral("Unable to find user id for device with id: ") + deviceId + QStringLiteral("!");
}

// A read-once message the user read on another device: burnt here at once, shown or not.
void burnReadElsewhere(SqlExecutor &ex, const QString &messageId, const Timestamp &now)
{
    MessagesCompanion burn;
    burn.burnAt = std::optional<Timestamp>(now);
    burn.timedOutAt = std::optional<Timestamp>(now);
    ex.update(burn, Query(QStringLiteral("id = ?"), messageId));
}

// The read-once step: burnt at once unless a view of the conversation shows it.
void readOnceStep(SqlExecutor &ex, const QString &messageId, bool conversationOpen, const Timestamp &now, Effects &effects)
{
    MessagesCompanion burn;
    burn.burnAt = std::optional<Timestamp>(now);
    if (conversationOpen)
        effects.readOnceShown << messageId;
    else
        burn.timedOutAt = std::optional<Timestamp>(now);
    ex.update(burn, Query(QStringLiteral("id = ?"), messageId));
}

void markRecipientsRead(SqlExecutor &ex, const QString &messageId, const QString &deviceId, const Timestamp &readAt, const Timestamp &now)
{
    message_rows::RecipientChange read;
    read.status = MessageRecipientStatus::read;
    read.readAt = readAt;
    read.updatedAt = now;
    message_rows::advanceRecipients(ex, messageId, deviceId, read);
}

MessagesCompanion incomingMessageRow(const Context &ctx, MessageType type)
{
    const PayloadMessage &p = ctx.payload;
    MessagesCompanion row =
        MessagesCompanion::insert(ctx.messageId, ctx.senderId, ctx.senderDeviceId, ctx.conversationId, false, p.channel, type);
    row.createdAt = p.createdAt;
    row.updatedAt = ctx.now;
    row.quoteUuid = p.quoteUuid;
    row.burnDuration = p.burnDuration;
    row.seenMessage = std::optional<bool>(false);
    message_rows::setGeofence(row, p.geofence);
    return row;
}

std::vector<MessageRecipientsCompanion> incomingRecipientRows(SqlExecutor &ex, const Context &ctx)
{
    std::vector<MessageRecipientsCompanion> rows;
    for (const auto &device : message_rows::allMemberDevices(ex, ctx.conversationId)) {
        MessageRecipientsCompanion row = MessageRecipientsCompanion::insert(message_rows::newId(), ctx.messageId, device.userId,
                                                                            device.deviceId, MessageRecipientStatus::delivered);
        row.createdAt = ctx.now;
        row.updatedAt = ctx.now;
        rows.push_back(std::move(row));
    }
    return rows;
}

void _insertMessage(SqlExecutor &ex, const MessagesCompanion &message, const std::vector<MessageRecipientsCompanion> &recipients)
{
    ex.insert(message);
    for (const MessageRecipientsCompanion &row : recipients)
        ex.insert(row, InsertMode::insertOrIgnore);
}

void insertIncomingAttachment(SqlExecutor &ex, const QString &messageId, const AttachmentPayload &a)
{
    ex.insert(AttachmentMessagesCompanion::insert(messageId, a.filename, a.aesKey, a.hmacKey, a.mimeType, a.attachmentId, a.thumbnailId,
                                                  a.isLocked, false, AttachmentMessageStatus::none, AttachmentMessageStatus::none));
}

// Answers to a save request change the requesting rows; only the author of the requested message
// (or the user's own devices) may answer.
void insertIncomingRequest(SqlExecutor &ex, const Context &ctx, const RequestPayload &request, Effects &effects)
{
    const bool answer = request.requestType == RequestPayloadType::acceptRelease || request.requestType == RequestPayloadType::declined;
    if (!answer) {
        RequestMessagesCompanion row =
            RequestMessagesCompanion::insert(ctx.messageId, message_rows::requestMessageTypeOf(request.requestType), request.messageId);
        row.filename = request.filename;
        ex.insert(row);
        return;
    }
    const std::optional<Message> requested = message_rows::findMessage(ex, request.messageId);
    if (!requested)
        return;
    if (requested->senderId != ctx.senderId && ctx.senderId != ctx.userId) {
        effects.refused
            << QStringLiteral("Refused request answer %1 from device %2").arg(toString(request.requestType), ctx.senderDeviceId);
        return;
    }
    if (request.requestType == RequestPayloadType::acceptRelease) {
        AttachmentMessagesCompanion unlocked;
        unlocked.isLocked = false;
        ex.update(unlocked, Query(QStringLiteral("message_id = ?"), request.messageId));
    }
    RequestMessagesCompanion answered;
    answered.type = message_rows::requestMessageTypeOf(request.requestType);
    answered.filename = request.filename;
    ex.update(answered,
              Query(QStringLiteral("referenced_message_id = ? AND type = ?"), request.messageId, code(RequestMessageType::requestToSave)));
}

void _handleCommandMessage(SqlExecutor &ex, const Context &ctx, const CommandPayload &command, const MessagesCompanion &messageRow,
                           const std::vector<MessageRecipientsCompanion> &recipients, Effects &effects)
{
    const bool fromOwnUser = ctx.senderId == ctx.userId;
    switch (command.commandType) {
    case CommandType::unknown:
        return;
    case CommandType::deleteMessage: {
        const std::optional<Message> target = message_rows::findMessage(ex, command.commandUuid);
        if (!target)
            return;
        if (target->senderId != ctx.senderId && !fromOwnUser)
            return refuse(effects, command.commandType, ctx);
        MessagesCompanion deleted;
        deleted.deletedAt = std::optional<Timestamp>(ctx.now);
        ex.update(deleted, Query(QStringLiteral("id = ? AND timed_out_at IS NULL"), command.commandUuid));
        return;
    }
    case CommandType::markMessageRead: {
        const std::optional<Message> target = message_rows::findMessage(ex, command.commandUuid);
        if (!target)
            return;
        if (target->conversationId != ctx.conversationId || !isActiveMember(ex, ctx.conversationId, ctx.senderId))
            return refuse(effects, command.commandType, ctx);
        markRecipientsRead(ex, target->id, ctx.senderDeviceId, ctx.eventTime, ctx.now);
        const std::optional<UserDevice> device = findDevice(ex, ctx.senderDeviceId);
        // The user's own reading elsewhere does not start this copy's timer; but a read-once
        // message someone else sent is read once: read on another of the user's devices, it is
        // never shown here (burnt at once, whatever view shows it), unless opened here already.
        if (device && device->userId == ctx.userId) {
            if (target->burnDuration == std::optional<std::int64_t>(0) && target->senderId != ctx.userId && !target->burnAt
                && !target->timedOutAt && !target->deletedAt)
                burnReadElsewhere(ex, target->id, ctx.now);
            return;
        }
        if (!target->burnDuration)
            return;
        if (*target->burnDuration == 0) {
            readOnceStep(ex, target->id, ctx.conversationOpen, ctx.now, effects);
            return;
        }
        MessagesCompanion burn;
        burn.burnAt = std::optional<Timestamp>(ctx.eventTime.addMilliseconds(*target->burnDuration));
        ex.update(burn, Query(QStringLiteral("id = ?"), target->id));
        return;
    }
    case CommandType::clearConversationMine:
        if (!fromOwnUser || command.commandUuid != ctx.conversationId || !isActiveMember(ex, ctx.conversationId, ctx.senderId))
            return refuse(effects, command.commandType, ctx);
        deleteLocalMessagesForConversation(ex, ctx.conversationId);
        return;
    case CommandType::clearConversationAll: {
        if (command.commandUuid != ctx.conversationId || !isActiveMember(ex, ctx.conversationId, ctx.senderId))
            return refuse(effects, command.commandType, ctx);
        deleteLocalMessagesForConversation(ex, ctx.conversationId);
        const std::optional<UserDevice> device = findDevice(ex, ctx.senderDeviceId);
        if (!device || device->userId.isEmpty())
            return unknownDevice(effects, ctx.senderDeviceId);
        MessagesCompanion notice = messageRow;
        notice.type = MessageType::system;
        _insertMessage(ex, notice, recipients);
        ex.insert(SystemMessagesCompanion::insert(ctx.messageId, ctx.senderDeviceId, device->userId, ctx.conversationId,
                                                  SystemMessageType::chatCleanedByAdmin));
        message_rows::setConversationUpdatedAt(ex, ctx.conversationId, ctx.eventTime);
        return;
    }
    case CommandType::decryptionError: {
        // Only the sender's own sessions with this device are touched.
        UserDeviceSessionsCompanion invalid;
        invalid.invalid = true;
        ex.update(invalid, Query(QStringLiteral("device_id = ? AND session_id = ?"), ctx.senderDeviceId, command.commandUuid));
        // What went to that device over the session did not reach it: not delivered there, and what
        // still waits to go over it is encrypted again for the next session.
        message_rows::failDeliveriesOverSession(ex, ctx.senderDeviceId, command.commandUuid, ctx.now);
        if (!findDevice(ex, ctx.senderDeviceId))
            unknownDevice(effects, ctx.senderDeviceId);
        return;
    }
    }
}

// The membership rule on one member row: an active member writes; one who left or was removed
// wrote what reached the server before the row's time (the server's time of the removal).
bool memberRowAdmits(bool active, const Timestamp &updatedAt, const Timestamp &eventTime)
{
    return active || eventTime.isBefore(updatedAt);
}

// Text, attachments, GIFs and locations are what a message says in its conversation.
bool carriesContent(const PayloadMessage &payload)
{
    return std::any_of(payload.payloads.begin(), payload.payloads.end(),
                       [](const MessagePayload &p) { return p.text || p.attachment || p.giphy || p.myLocation; });
}

// Whether the sender may say something in the conversation the event names: an active member of
// it, or a member whose removal (or leaving) came after the message reached the server, as the
// member row's time tells.
bool mayWriteIn(SqlExecutor &ex, const Context &ctx)
{
    const std::optional<ConversationMember> member = ex.selectSingleOrNull<ConversationMember>(Query(
        QStringLiteral("SELECT * FROM conversation_member WHERE conversation_id = ? AND user_id = ?"), ctx.conversationId, ctx.senderId));
    if (!member)
        return false;
    const bool active = member->status == ConversationMemberStatus::chatMember || member->status == ConversationMemberStatus::admin;
    return memberRowAdmits(active, member->updatedAt, ctx.eventTime);
}

// Stores one decrypted message with its rows and effects, inside the caller's transaction.
Effects _processMessage(SqlExecutor &ex, const Context &ctx)
{
    Effects effects;
    if (carriesContent(ctx.payload) && !mayWriteIn(ex, ctx)) {
        // Nothing of it is stored; its decryption is (the ratchet moved), and it is not read again.
        effects.refused << QStringLiteral("Refused message %1 from device %2: its sender is not a member of conversation %3")
                               .arg(ctx.messageId, ctx.senderDeviceId, ctx.conversationId);
        rememberHandled(ex, ctx.messageId, ctx.now);
        return effects;
    }
    const MessageType type = ctx.payload.messageType();
    const MessagePayload &first = ctx.payload.payloads.front();
    const bool stored = !(first.request && first.request->requestType != RequestPayloadType::requestToSave);
    const MessagesCompanion messageRow = incomingMessageRow(ctx, type);
    const std::vector<MessageRecipientsCompanion> recipients = incomingRecipientRows(ex, ctx);
    effects.notify = ctx.senderId != ctx.userId && type != MessageType::system && type != MessageType::command;
    const bool keepsRow = type != MessageType::command && stored;
    if (keepsRow)
        _insertMessage(ex, messageRow, recipients);
    else
        rememberHandled(ex, ctx.messageId, ctx.now);
    for (const MessagePayload &payload : ctx.payload.payloads) {
        if (payload.text) {
            message_rows::insertText(ex, ctx.messageId, *payload.text);
        } else if (payload.attachment) {
            insertIncomingAttachment(ex, ctx.messageId, *payload.attachment);
        } else if (payload.giphy) {
            message_rows::insertGiphy(ex, ctx.messageId, *payload.giphy);
        } else if (payload.myLocation) {
            message_rows::insertLocation(ex, ctx.messageId, *payload.myLocation);
        } else if (payload.command) {
            _handleCommandMessage(ex, ctx, *payload.command, messageRow, recipients, effects);
            effects.notify = false;
        } else if (payload.system) {
            message_rows::insertSystem(ex, ctx.messageId, *payload.system);
        } else if (payload.request) {
            insertIncomingRequest(ex, ctx, *payload.request, effects);
        } else if (payload.callPayload) {
            message_rows::insertCall(ex, ctx.messageId, *payload.callPayload);
            effects.notify = false;
        }
    }
    if (keepsRow)
        message_rows::setConversationUpdatedAt(ex, ctx.conversationId, ctx.payload.createdAt);
    return effects;
}

QString _resolveSenderDisplayName(const std::optional<User> &sender)
{
    if (!sender)
        return {};
    const QString first = sender->firstName.trimmed();
    const QString last = sender->lastName.trimmed();
    if (!first.isEmpty() && !last.isEmpty())
        return first + QLatin1Char(' ') + last;
    return first.isEmpty() ? last : first;
}

QString _resolveNotificationTitle(const std::optional<Conversation> &conversation, const std::optional<User> &sender)
{
    const QString title = conversation && conversation->title ? conversation->title->trimmed() : QString();
    if (conversation && conversation->type == ConversationType::group && !title.isEmpty())
        return title;
    const QString name = _resolveSenderDisplayName(sender);
    if (!name.isEmpty())
        return name;
    if (!title.isEmpty())
        return title;
    return QStringLiteral("New message");
}

void logEffects(const Effects &effects)
{
    for (const QString &line : effects.refused)
        logger().w(line);
    for (const QString &line : effects.errors)
        logger().e(line);
}

// A read-once message left visible in an open view is burnt when the view closed meanwhile.
QCoro::Task<> burnIfViewClosed(UserSession session, QStringList messageIds, QString conversationId, Timestamp now)
{
    if (messageIds.isEmpty() || ReadOnceBarMessageViewRegistry::isConversationOpen(conversationId))
        co_return;
    std::function<void(SqlExecutor &)> body = [messageIds, now](SqlExecutor &ex) {
        MessagesCompanion burnt;
        burnt.timedOutAt = std::optional<Timestamp>(now);
        for (const QString &id : messageIds)
            ex.update(burnt, Query(QStringLiteral("id = ?"), id));
    };
    co_await session.database->transaction(body);
    session.scope->throwIfClosed();
}

} // namespace

IncomingMessageHandler::IncomingMessageHandler(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock)
    : IncomingMessageHandler(std::move(session), std::move(messages), clock, Options())
{
}

IncomingMessageHandler::IncomingMessageHandler(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock,
                                               Options options)
    : m_session(std::move(session))
    , m_messages(std::move(messages))
    , m_clock(clock)
    , m_options(std::move(options))
{
}

QCoro::Task<> IncomingMessageHandler::handle(UserSession session, Event event)
{
    if (session.database != m_session.database || session.userId != m_session.userId)
        throw TextException(QStringLiteral("A message event of another sign-in"));
    m_session.scope->throwIfClosed();
    switch (event.type()) {
    case Enum$SyncEventType::MESSAGE_added: {
        QCoro::Task<std::vector<std::exception_ptr>> handling = handleMessagesAdded({event});
        const std::vector<std::exception_ptr> results = co_await std::move(handling);
        if (!results.empty() && results.front())
            std::rethrow_exception(results.front());
        break;
    }
    case Enum$SyncEventType::MESSAGE_delivered: {
        QCoro::Task<> handling = handleMessageDelivered(event);
        co_await std::move(handling);
        break;
    }
    case Enum$SyncEventType::MESSAGE_read: {
        QCoro::Task<> handling = handleMessageRead(event);
        co_await std::move(handling);
        break;
    }
    case Enum$SyncEventType::MESSAGE_attachmentUploaded: {
        QCoro::Task<> handling = handleMessageAttachmentUploaded(event);
        co_await std::move(handling);
        break;
    }
    default:
        break;
    }
}

QCoro::Task<std::vector<std::exception_ptr>> IncomingMessageHandler::handleBatch(UserSession session, std::vector<Event> events)
{
    if (session.database != m_session.database || session.userId != m_session.userId)
        throw TextException(QStringLiteral("A message event of another sign-in"));
    m_session.scope->throwIfClosed();
    const bool allAdded =
        std::all_of(events.begin(), events.end(), [](const Event &event) { return event.type() == Enum$SyncEventType::MESSAGE_added; });
    if (!allAdded || events.empty()) {
        QCoro::Task<std::vector<std::exception_ptr>> handling = IncomingEventHandler::handleBatch(session, std::move(events));
        co_return co_await std::move(handling);
    }
    QCoro::Task<std::vector<std::exception_ptr>> handling = handleMessagesAdded(std::move(events));
    co_return co_await std::move(handling);
}

namespace {

using AddedPayload = Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload;
using Item = IncomingMessageHandler::Item;

// A look-up on the server that failed, or whose answer could not be read or stored, fails the
// event as a question still open (no attempt of the event): none of it says anything about the
// event. This device's own failures stay what they are (they are no attempt either).
std::exception_ptr asLookupFailure(const std::exception_ptr &failure)
{
    if (isOwnerGone(failure) || isLocalFailure(failure))
        return failure;
    return std::make_exception_ptr(
        ServerLookupException(QStringLiteral("No usable answer to a look-up on the server: ") + describeException(failure)));
}

// Gives the manager's account back on every way out.
struct DisposeAtEnd {
    std::shared_ptr<E2eeManager> manager;
    ~DisposeAtEnd()
    {
        if (manager)
            manager->dispose();
    }
};

// What the batch's transaction committed: the effects of the first messages, and the failure of the
// next one when it was rolled back alone.
struct BatchWrite {
    std::vector<Effects> effects;
    std::exception_ptr failure;
};

} // namespace

// One MESSAGE_added of a batch on its way through the steps.
struct IncomingMessageHandler::Item {
    std::size_t index = 0; // in the batch
    std::optional<AddedPayload> added;
    QString senderId;
    // Sent by a device not recorded here, or marked deleted: its owner is asked of the server
    // before anything of the event is believed.
    bool unconfirmed = false;
    // The member row of its sender here lets the sender write in its conversation at the event's
    // time; otherwise the server is asked before anything is decided.
    bool admitted = false;
    // Its entry of the decryption batch.
    std::optional<std::size_t> request;
    // Decrypted and read: it goes into the transaction with its change.
    bool readable = false;
    Context ctx;
    E2eeStateChange change;
    // It could not be decrypted or read: answered with decryptionError.
    std::exception_ptr unreadable;
    bool committed = false;
    Effects effects;
};

// A run of MESSAGE_added events on its way through the steps, and what each event is answered.
//
// The failure rules: `results` holds one answer per event still answered (null: handled, to be
// acknowledged; a failure: left on the server). The events past its end are not answered in this
// fetch: the sync loop offers them again. An event that fails ends the batch there (failAt); a step
// that cannot go on past an event without settling it first answers only the events before it
// (endBefore). `items` holds the events still on their way, in order.
struct IncomingMessageHandler::Batch {
    std::vector<Event> events;
    std::vector<std::exception_ptr> results;
    std::vector<Item> items;
    // The decryption's hold of the encryption state lock, from decryption until the messages are
    // stored.
    std::optional<E2eeOutcome<std::vector<BatchDecryption>>> decrypted;

    // The event at `index` failed with `failure` and stays on the server, and so do those after it.
    void failAt(std::size_t index, std::exception_ptr failure)
    {
        if (isOwnerGone(failure))
            std::rethrow_exception(failure);
        results.resize(std::min(results.size(), index + 1));
        results[index] = std::move(failure);
        std::erase_if(items, [index](const Item &item) { return item.index >= index; });
    }

    // Only the events before `index` are answered (and the items that belong to them kept).
    void endBefore(std::size_t index)
    {
        results.resize(std::min(results.size(), index));
        std::erase_if(items, [index](const Item &item) { return item.index >= index; });
    }

    // The first item that `holds`, or null.
    template<typename Predicate>
    Item *first(Predicate holds)
    {
        const auto found = std::find_if(items.begin(), items.end(), holds);
        return found == items.end() ? nullptr : &*found;
    }
};

QCoro::Task<std::vector<std::exception_ptr>> IncomingMessageHandler::handleMessagesAdded(std::vector<Event> events)
{
    const UserSession session = m_session;
    QCoro::Task<Batch> checking = checkMessages(std::move(events));
    Batch batch = co_await std::move(checking);
    QCoro::Task<Batch> confirming = confirmOwners(std::move(batch));
    batch = co_await std::move(confirming);
    QCoro::Task<Batch> placing = checkMembership(std::move(batch));
    batch = co_await std::move(placing);
    if (batch.items.empty()) {
        std::vector<std::exception_ptr> results = std::move(batch.results);
        co_return results;
    }

    DisposeAtEnd disposing;
    std::exception_ptr makeFailure;
    try {
        QCoro::Task<std::shared_ptr<E2eeManager>> making = makeSignedInE2eeManager(session, m_options.e2ee);
        disposing.manager = co_await std::move(making);
    } catch (...) {
        makeFailure = std::current_exception();
    }
    if (makeFailure) {
        batch.failAt(batch.items.front().index, makeFailure);
        std::vector<std::exception_ptr> results = std::move(batch.results);
        co_return results;
    }
    QCoro::Task<Batch> decrypting = decryptMessages(std::move(batch), disposing.manager);
    batch = co_await std::move(decrypting);
    QCoro::Task<Batch> storing = storeMessages(std::move(batch));
    batch = co_await std::move(storing);
    // No reply or server step while the lock is held.
    batch.decrypted.reset();
    QCoro::Task<std::vector<std::exception_ptr>> finishing = finishMessages(std::move(batch), disposing.manager);
    co_return co_await std::move(finishing);
}

QCoro::Task<IncomingMessageHandler::Batch> IncomingMessageHandler::checkMessages(std::vector<Event> events)
{
    const UserSession session = m_session;
    Batch batch;
    batch.results.resize(events.size());
    batch.events = std::move(events);
    std::vector<Item> items;
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        std::optional<AddedPayload> added;
        try {
            added = decode<AddedPayload>(batch.events[i]);
        } catch (...) {
            batch.failAt(i, std::current_exception());
            break;
        }
        if (!hasUsableIds(*added)) {
            logUnusableIds(batch.events[i]);
            continue;
        }
        // This device's own messages are never taken from the queue.
        if (added->senderDeviceId() == session.deviceId)
            continue;
        Item item;
        item.index = i;
        item.added = std::move(added);
        items.push_back(std::move(item));
    }
    if (items.empty())
        co_return batch;

    std::vector<Claim> checks;
    for (const Item &item : items)
        checks.push_back(
            Claim{item.added->messageId(), item.added->senderDeviceId(), item.added->conversationId(), item.added->senderId()});
    std::vector<QueryRow> checked;
    std::exception_ptr checkFailure;
    try {
        checked = co_await session.database->select(incomingMessagesCheck(checks));
        session.scope->throwIfClosed();
    } catch (...) {
        checkFailure = std::current_exception();
    }
    if (checkFailure) {
        batch.failAt(items.front().index, checkFailure);
        co_return batch;
    }
    std::set<QString> batchIds;
    std::optional<std::size_t> repeated;
    for (const QueryRow &check : checked) {
        Item &item = items[std::size_t(check.toInt(QStringLiteral("position")))];
        const QString messageId = item.added->messageId();
        // A message offered twice in one batch: the second offer is looked at after the first is
        // settled, as it would be on its own.
        if (!batchIds.insert(messageId).second) {
            repeated = item.index;
            break;
        }
        if (check.toInt(QStringLiteral("stored")) != 0 || check.toInt(QStringLiteral("handled")) != 0) {
            logger().d(QStringLiteral("Ignoring duplicate message with id ") + messageId);
            continue;
        }
        // Decryption proves only the sending device: the sender is the user that device belongs
        // to, and an event naming anyone else is refused. A device not recorded here, or marked
        // deleted, is looked up on the server in the next step: its event is never decided on its
        // claim.
        const QString owner = check.isNull(QStringLiteral("owner")) ? QString() : check.toText(QStringLiteral("owner"));
        if (!owner.isEmpty() && owner != item.added->senderId()) {
            logger().w(QStringLiteral("Refused message %1 from device %2: the event names a sender other than the device's user")
                           .arg(messageId, item.added->senderDeviceId()));
            continue;
        }
        item.senderId = item.added->senderId();
        item.unconfirmed = owner.isEmpty() || check.toInt(QStringLiteral("marked")) != 0;
        const Timestamp eventTime = parsedTime(batch.events[item.index].createdAt(), nowOf(m_clock));
        item.admitted = check.toInt(QStringLiteral("placed")) != 0
                        && memberRowAdmits(check.toInt(QStringLiteral("active")) != 0,
                                           Timestamp::fromSql(check.toText(QStringLiteral("member_since"))), eventTime);
        batch.items.push_back(std::move(item));
    }
    if (repeated)
        batch.endBefore(*repeated);
    std::erase_if(batch.items, [&batch](const Item &item) { return item.index >= batch.results.size(); });
    co_return batch;
}

QCoro::Task<IncomingMessageHandler::Batch> IncomingMessageHandler::confirmOwners(Batch batch)
{
    // The owners of the devices in question, as the server lists them, learned once for the whole
    // batch; a failure to learn them leaves the first such event and those after it on the server.
    std::set<QString> unconfirmedDevices;
    for (const Item &item : batch.items) {
        if (item.unconfirmed)
            unconfirmedDevices.insert(item.added->senderDeviceId());
    }
    if (unconfirmedDevices.empty())
        co_return batch;
    std::map<QString, QString> owners;
    std::exception_ptr learnFailure;
    try {
        QCoro::Task<std::map<QString, QString>> learning = learnDeviceOwners(unconfirmedDevices);
        owners = co_await std::move(learning);
    } catch (...) {
        learnFailure = std::current_exception();
    }
    if (learnFailure) {
        const Item *first = batch.first([](const Item &item) { return item.unconfirmed; });
        const QString line = QStringLiteral("Unable to learn the user of device %1; its message %2 stays on the server")
                                 .arg(first->added->senderDeviceId(), first->added->messageId());
        logger().e(line, describeException(learnFailure));
        batch.failAt(first->index, asLookupFailure(learnFailure));
    }
    std::erase_if(batch.items, [&owners](const Item &item) {
        if (!item.unconfirmed)
            return false;
        const auto listed = owners.find(item.added->senderDeviceId());
        if (listed == owners.end() || listed->second.isEmpty()) {
            logger().w(QStringLiteral("Refused message %1 from device %2: the server lists that device for no user")
                           .arg(item.added->messageId(), item.added->senderDeviceId()));
            return true;
        }
        if (listed->second != item.senderId) {
            logger().w(QStringLiteral("Refused message %1 from device %2: the event names a sender other than the device's user")
                           .arg(item.added->messageId(), item.added->senderDeviceId()));
            return true;
        }
        return false;
    });
    co_return batch;
}

QCoro::Task<IncomingMessageHandler::Batch> IncomingMessageHandler::checkMembership(Batch batch)
{
    const UserSession session = m_session;
    // Whether a sender may write in the conversation its event names is decided by the member rows
    // here. Where they would refuse the sender (this device holds none: a conversation it has not
    // heard of, a member whose addition has not arrived yet; or one saying the sender had gone
    // before the message: a member added back whose addition has not arrived yet), the
    // conversations are fetched once for the batch first and the rows then say what the server
    // lists; a fetch that fails leaves the first such event and those after it on the server.
    const Item *unadmitted = batch.first([](const Item &item) { return !item.admitted; });
    if (!unadmitted)
        co_return batch;
    const std::size_t at = unadmitted->index;
    logger().i(QStringLiteral("Fetching the conversations for message %1 from device %2 in conversation %3")
                   .arg(unadmitted->added->messageId(), unadmitted->added->senderDeviceId(), unadmitted->added->conversationId()));
    const QString messageId = unadmitted->added->messageId();
    std::exception_ptr fetchFailure;
    try {
        DataSync sync(session, m_clock);
        QCoro::Task<> fetching = sync.refreshConversations();
        co_await std::move(fetching);
        session.scope->throwIfClosed();
    } catch (...) {
        fetchFailure = std::current_exception();
    }
    if (fetchFailure) {
        logger().e(QStringLiteral("Unable to fetch the conversations; message %1 stays on the server").arg(messageId),
                   describeException(fetchFailure));
        batch.failAt(at, asLookupFailure(fetchFailure));
    }
    co_return batch;
}

QCoro::Task<IncomingMessageHandler::Batch> IncomingMessageHandler::decryptMessages(Batch batch, std::shared_ptr<E2eeManager> manager)
{
    const UserSession session = m_session;
    std::vector<DecryptionRequest> requests;
    for (Item &item : batch.items) {
        const AddedPayload &added = *item.added;
        if (!added.sessionId() || added.sessionId()->isEmpty()) {
            item.unreadable = std::make_exception_ptr(UnableToDecryptException());
            continue;
        }
        item.request = requests.size();
        requests.push_back(DecryptionRequest{added.senderDeviceId(), *added.sessionId(), added.message(), int(added.keyType())});
    }
    std::exception_ptr decryptFailure;
    if (!requests.empty()) {
        QElapsedTimer stopwatch;
        stopwatch.start();
        try {
            QCoro::Task<E2eeOutcome<std::vector<BatchDecryption>>> decrypting = manager->decryptBatch(std::move(requests));
            batch.decrypted.emplace(co_await std::move(decrypting));
            session.scope->throwIfClosed();
        } catch (...) {
            decryptFailure = std::current_exception();
        }
        if (debugLogged())
            logger().d(QStringLiteral("Decrypting took: %1 ms").arg(stopwatch.elapsed()));
    }
    if (decryptFailure) {
        // The step failed before any message: as it would have for the first one alone.
        Item *first = batch.first([](const Item &item) { return item.request.has_value(); });
        if (isOwnerGone(decryptFailure) || isStorageFailure(decryptFailure)) {
            batch.failAt(first->index, decryptFailure);
        } else {
            first->unreadable = decryptFailure;
            first->request.reset();
            batch.endBefore(first->index + 1);
        }
    }

    // Each readable message, in order, with its context; a message that decrypts but cannot be read
    // is answered as unreadable, and its ratchet step is not kept: the messages after it are left
    // for the next batch, which reads them from the state before it.
    std::optional<std::size_t> unreadAfter;
    for (Item &item : batch.items) {
        if (!item.request || !batch.decrypted)
            continue;
        BatchDecryption &entry = batch.decrypted->value[*item.request];
        if (entry.error) {
            item.unreadable = entry.error;
            continue;
        }
        try {
            Context &ctx = item.ctx;
            ctx.userId = session.userId;
            ctx.ownDeviceId = session.deviceId;
            ctx.messageId = item.added->messageId();
            ctx.conversationId = item.added->conversationId();
            ctx.senderId = item.senderId;
            ctx.senderDeviceId = item.added->senderDeviceId();
            ctx.sessionId = *item.added->sessionId();
            ctx.payload = PayloadMessage::fromJsonText(*entry.plaintext);
            ctx.payload.messageType();
            ctx.now = nowOf(m_clock);
            ctx.eventTime = parsedTime(batch.events[item.index].createdAt(), ctx.now);
            ctx.takenAt = serverTime(batch.events[item.index].createdAt());
            ctx.conversationOpen = ReadOnceBarMessageViewRegistry::isConversationOpen(ctx.conversationId);
        } catch (...) {
            item.unreadable = std::current_exception();
            unreadAfter = item.index + 1;
            break;
        }
        item.change = std::move(entry.change);
        item.readable = true;
    }
    if (unreadAfter)
        batch.endBefore(*unreadAfter);
    co_return batch;
}

QCoro::Task<IncomingMessageHandler::Batch> IncomingMessageHandler::storeMessages(Batch batch)
{
    const UserSession session = m_session;
    std::vector<std::pair<E2eeStateChange, Context>> writes;
    for (const Item &item : batch.items) {
        if (item.readable)
            writes.emplace_back(item.change, item.ctx);
    }
    if (writes.empty())
        co_return batch;
    const QString userId = session.userId;
    // Each message after the first in a savepoint of its own: one whose rows fail is rolled
    // back alone and ends the batch; a failure of the first, or one that ends the whole
    // transaction, fails it all.
    std::function<BatchWrite(SqlExecutor &)> store = [userId, writes](SqlExecutor &ex) {
        BatchWrite written;
        for (std::size_t k = 0; k < writes.size(); ++k) {
            const auto write = [&] {
                applyE2eeStateChange(ex, userId, writes[k].first);
                const Context &ctx = writes[k].second;
                Effects effects = _processMessage(ex, ctx);
                // Taken after the message's effects: a decryptionError sent over the very
                // session it names proves nothing of what the device could not read. A refused
                // message or command changes nothing stored, and proves nothing either.
                if (effects.refused.isEmpty())
                    message_rows::rememberSessionHeld(ex, ctx.senderDeviceId, ctx.sessionId, ctx.takenAt);
                return effects;
            };
            try {
                written.effects.push_back(k == 0 ? write() : ex.transaction(write));
            } catch (...) {
                if (k == 0 || !ex.inTransaction())
                    throw;
                written.failure = std::current_exception();
                break;
            }
        }
        return written;
    };
    BatchWrite written;
    std::exception_ptr storeFailure;
    try {
        written = co_await session.database->transaction(store);
        session.scope->throwIfClosed();
    } catch (...) {
        storeFailure = std::current_exception();
    }
    std::size_t k = 0;
    std::optional<std::pair<std::size_t, std::exception_ptr>> failed;
    for (Item &item : batch.items) {
        if (!item.readable)
            continue;
        if (storeFailure || k == written.effects.size()) {
            failed.emplace(item.index, storeFailure ? storeFailure : written.failure);
            break;
        }
        item.effects = std::move(written.effects[k++]);
        item.committed = true;
    }
    if (failed)
        batch.failAt(failed->first, failed->second);
    co_return batch;
}

QCoro::Task<std::vector<std::exception_ptr>> IncomingMessageHandler::finishMessages(Batch batch, std::shared_ptr<E2eeManager> manager)
{
    const UserSession session = m_session;
    for (Item &item : batch.items) {
        if (item.index >= batch.results.size())
            break;
        if (item.unreadable) {
            logger().e(QStringLiteral("Error while decrypting message:"), describeException(item.unreadable));
            QCoro::Task<> replying = replyDecryptionError(item.added->conversationId(), item.added->messageId(),
                                                          item.added->senderDeviceId(), item.added->sessionId());
            co_await std::move(replying);
            continue;
        }
        if (!item.committed)
            continue;
        // A stored message whose after-steps fail is acknowledged when offered again (it is stored).
        std::exception_ptr failure;
        try {
            logEffects(item.effects);
            QCoro::Task<> replacing = manager->replaceUsedKey(item.change.keyReplacement);
            co_await std::move(replacing);
            QCoro::Task<> burning = burnIfViewClosed(session, item.effects.readOnceShown, item.ctx.conversationId, nowOf(m_clock));
            co_await std::move(burning);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (isOwnerGone(failure))
                std::rethrow_exception(failure);
            batch.results[item.index] = failure;
            continue;
        }
        if (item.effects.notify) {
            QCoro::Task<> notifying = notify(item.ctx.conversationId, item.senderId);
            co_await std::move(notifying);
        }
    }
    std::vector<std::exception_ptr> results = std::move(batch.results);
    co_return results;
}

QCoro::Task<std::map<QString, QString>> IncomingMessageHandler::learnDeviceOwners(std::set<QString> deviceIds)
{
    const UserSession session = m_session;
    std::map<QString, QString> owners;
    std::set<QString> asked;
    for (const QString &deviceId : deviceIds) {
        // A device the server did not list is not asked about again in this sign-in.
        if (m_unlistedDevices.contains(deviceId))
            owners[deviceId] = QString();
        else
            asked.insert(deviceId);
    }
    if (asked.empty())
        co_return owners;

    // Every user sharing a conversation with the signed-in user, with their devices; the signed-in
    // user's own devices besides, in case the first list leaves them out.
    Options$Query$AllParticipantsDevicesQuery participantsOptions(FetchPolicy::networkOnly);
    QCoro::Task<QueryResult<Query$AllParticipantsDevicesQuery>> askingParticipants =
        query$AllParticipantsDevicesQuery(session.client, std::move(participantsOptions));
    QueryResult<Query$AllParticipantsDevicesQuery> participantsResult = co_await std::move(askingParticipants);
    const std::optional<Query$AllParticipantsDevicesQuery> participants = dataOrThrow(std::move(participantsResult));
    session.scope->throwIfClosed();
    if (!participants)
        throw TextException(QStringLiteral("The server answered no list of devices"));
    std::map<QString, QString> listed;
    for (const auto &entry : participants->allParticipantsDevices()) {
        for (const QString &deviceId : entry.deviceIds()) {
            if (asked.contains(deviceId))
                listed.emplace(deviceId, entry.userId());
        }
    }
    if (listed.size() < asked.size()) {
        Options$Query$AllDevicesQuery ownOptions(FetchPolicy::networkOnly);
        QCoro::Task<QueryResult<Query$AllDevicesQuery>> askingOwn = query$AllDevicesQuery(session.client, std::move(ownOptions));
        QueryResult<Query$AllDevicesQuery> ownResult = co_await std::move(askingOwn);
        const std::optional<Query$AllDevicesQuery> own = dataOrThrow(std::move(ownResult));
        session.scope->throwIfClosed();
        if (!own)
            throw TextException(QStringLiteral("The server answered no list of devices"));
        for (const auto &device : own->allDevices()) {
            if (asked.contains(device.id()))
                listed.emplace(device.id(), session.userId);
        }
    }

    // What the server listed is recorded (and a device marked deleted is live again), so that the
    // device's next messages are decided here.
    const Timestamp now = nowOf(m_clock);
    std::function<void(SqlExecutor &)> record = [listed, now](SqlExecutor &ex) {
        for (const auto &[deviceId, userId] : listed) {
            if (!isPlainId(userId))
                continue;
            if (findDevice(ex, deviceId))
                ex.update(UserDevicesCompanion{.userId = userId, .updatedAt = now, .deletedAt = std::nullopt},
                          Query(QStringLiteral("id = ?"), deviceId));
            else
                ex.insert(UserDevicesCompanion{.id = deviceId, .userId = userId, .createdAt = now, .updatedAt = now});
        }
    };
    co_await session.database->transaction(record);
    session.scope->throwIfClosed();

    for (const QString &deviceId : asked) {
        const auto found = listed.find(deviceId);
        if (found == listed.end() || !isPlainId(found->second)) {
            m_unlistedDevices.insert(deviceId);
            owners[deviceId] = QString();
        } else {
            owners[deviceId] = found->second;
        }
    }
    co_return owners;
}

QCoro::Task<> IncomingMessageHandler::replyDecryptionError(QString conversationId, QString messageId, QString senderDeviceId,
                                                           std::optional<QString> sessionId)
{
    if (!sessionId || sessionId->isEmpty()) {
        logger().e(QStringLiteral("Skipping decryption failure command for message ") + messageId
                   + QStringLiteral(": missing session id."));
        co_return;
    }
    // Two devices that cannot read each other must not ping-pong: one reply a minute per session.
    const auto key = std::make_pair(senderDeviceId, *sessionId);
    const std::chrono::milliseconds now = m_clock.monotonic();
    const auto last = m_lastDecryptionError.find(key);
    if (last != m_lastDecryptionError.end() && now - last->second < kDecryptionErrorInterval) {
        logger().d(QStringLiteral("Skipping decryption failure command for message ") + messageId
                   + QStringLiteral(": one was sent for that session less than a minute ago."));
        co_return;
    }
    // Stamped before the reply is queued, so that a second failure meanwhile sends none; taken
    // back when the reply could not be queued, so that the next failure does.
    std::erase_if(m_lastDecryptionError, [now](const auto &entry) { return now - entry.second >= kDecryptionErrorInterval; });
    m_lastDecryptionError[key] = now;
    CommandPayload command;
    command.commandType = CommandType::decryptionError;
    command.commandUuid = *sessionId;
    std::shared_ptr<MessageRepository> messages = m_messages;
    std::exception_ptr failure;
    try {
        QCoro::Task<> sending = messages->sendCommandMessage(conversationId, command, QStringList(senderDeviceId));
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (isOwnerGone(failure))
        std::rethrow_exception(failure);
    const auto stamped = m_lastDecryptionError.find(key);
    if (stamped != m_lastDecryptionError.end() && stamped->second == now)
        m_lastDecryptionError.erase(stamped);
    logger().e(QStringLiteral("Error while sending decryption failure command for message ") + messageId + QStringLiteral(":"),
               describeException(failure));
}

QCoro::Task<> IncomingMessageHandler::notify(QString conversationId, QString senderId)
{
    const UserSession session = m_session;
    std::shared_ptr<LocalNotificationService> service = m_options.notifications;
    if (!service)
        service = ServiceRegistry::instance().tryFind<LocalNotificationService>();
    if (!service)
        co_return;
    QString title;
    std::exception_ptr lookupFailure;
    try {
        const Query conversationQuery(QStringLiteral("SELECT * FROM conversation WHERE id = ?"), conversationId);
        std::optional<Conversation> conversation = co_await session.database->getSingleOrNull<Conversation>(conversationQuery);
        session.scope->throwIfClosed();
        const Query senderQuery(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), senderId);
        std::optional<User> sender = co_await session.database->getSingleOrNull<User>(senderQuery);
        session.scope->throwIfClosed();
        title = _resolveNotificationTitle(conversation, sender);
    } catch (...) {
        lookupFailure = std::current_exception();
    }
    if (lookupFailure) {
        if (isOwnerGone(lookupFailure))
            std::rethrow_exception(lookupFailure);
        // The message is stored: it is not lost for a title.
        logger().e(QStringLiteral("Error while showing notification"), describeException(lookupFailure));
        co_return;
    }
    try {
        QCoro::Task<> showing = service->showIncomingMessageNotification(QStringLiteral("New message received"), conversationId, title);
        co_await std::move(showing);
    } catch (...) {
        logger().e(QStringLiteral("Error while showing notification"), describeException(std::current_exception()));
    }
}

QCoro::Task<> IncomingMessageHandler::handleMessageDelivered(Event event)
{
    const UserSession session = m_session;
    const auto delivered = decode<Query$SyncEventsQuery$syncEvents$MESSAGE_deliveredPayload>(event);
    const Timestamp now = nowOf(m_clock);
    const Timestamp eventTime = parsedTime(event.createdAt(), now);
    const QString messageId = delivered.messageId();
    const QString deviceId = delivered.receiverDeviceId();
    std::function<void(SqlExecutor &)> body = [messageId, deviceId, eventTime, now](SqlExecutor &ex) {
        if (!message_rows::findMessage(ex, messageId))
            return;
        // A receipt that comes after the read receipt records the delivery time; the row stays read.
        // A row failed because the device could not decrypt the message stays failed: the server
        // reports the fetch, not the reading.
        message_rows::RecipientChange change;
        change.status = MessageRecipientStatus::delivered;
        change.deliveredAt = eventTime;
        change.updatedAt = now;
        change.keepFailed = true;
        message_rows::advanceRecipients(ex, messageId, deviceId, change);
    };
    co_await session.database->transaction(body);
    session.scope->throwIfClosed();
}

QCoro::Task<> IncomingMessageHandler::handleMessageRead(Event event)
{
    const UserSession session = m_session;
    const auto read = decode<Query$SyncEventsQuery$syncEvents$MESSAGE_readPayload>(event);
    const Timestamp now = nowOf(m_clock);
    const Timestamp eventTime = parsedTime(event.createdAt(), now);
    const QString messageId = read.messageId();
    const QString deviceId = read.receiverDeviceId();
    const QString filedUnder = read.conversationId();
    // Read receipts from this very device never start a read-once burn.
    const bool fromThisDevice = event.deviceId() == session.deviceId;
    std::optional<Message> message = co_await session.database->getSingleOrNull<Message>(messageById(messageId));
    session.scope->throwIfClosed();
    if (!message)
        co_return;
    const QString conversationId = message->conversationId;
    const bool open = ReadOnceBarMessageViewRegistry::isConversationOpen(conversationId);
    const QString userId = session.userId;
    std::function<Effects(SqlExecutor &)> body = [messageId, deviceId, filedUnder, eventTime, now, fromThisDevice, open,
                                                  userId](SqlExecutor &ex) {
        Effects effects;
        const std::optional<Message> current = message_rows::findMessage(ex, messageId);
        if (!current)
            return effects;
        // Of the user's own message, only a device it went to reads it, and the receipt is filed
        // under its own conversation (the server takes a receipt under any conversation of the
        // reader's). Of a message someone else sent, only the user's own devices report a reading
        // here (the server tells each of them what another read). Any other receipt is nobody's
        // reading of this copy, and changes nothing.
        const bool mine = current->senderId == userId;
        const bool reader =
            mine ? message_rows::isRecipientDevice(ex, messageId, deviceId) : message_rows::isDeviceOf(ex, deviceId, userId);
        if (current->conversationId != filedUnder || !reader) {
            effects.refused << QStringLiteral("Refused read receipt of message %1 from device %2").arg(messageId, deviceId);
            return effects;
        }
        markRecipientsRead(ex, messageId, deviceId, eventTime, now);
        if (current->timedOutAt || current->deletedAt || !current->burnDuration || current->burnAt)
            return effects;
        if (*current->burnDuration == 0) {
            if (fromThisDevice)
                return effects;
            // Someone else's read-once message, read on another of the user's devices (the receipt
            // of a received message comes from the reader's own user): read once, so never shown
            // here, whatever view shows the conversation. The sender's copy follows the read-once
            // step.
            if (current->senderId != userId)
                burnReadElsewhere(ex, messageId, now);
            else
                readOnceStep(ex, messageId, open, now, effects);
            return effects;
        }
        MessagesCompanion burn;
        burn.burnAt = std::optional<Timestamp>(eventTime.addMilliseconds(*current->burnDuration));
        ex.update(burn, Query(QStringLiteral("id = ?"), messageId));
        return effects;
    };
    Effects effects = co_await session.database->transaction(body);
    session.scope->throwIfClosed();
    logEffects(effects);
    QCoro::Task<> burning = burnIfViewClosed(session, effects.readOnceShown, conversationId, nowOf(m_clock));
    co_await std::move(burning);
}

QCoro::Task<> IncomingMessageHandler::handleMessageAttachmentUploaded(Event event)
{
    const UserSession session = m_session;
    const auto uploaded = decode<Query$SyncEventsQuery$syncEvents$MESSAGE_attachmentUploadedPayload>(event);
    if (!hasUsableIds(uploaded)) {
        logUnusableIds(event);
        co_return;
    }
    AttachmentBlobsCompanion row =
        AttachmentBlobsCompanion::insert(message_rows::newId(), uploaded.conversationId(), uploaded.attachmentId(), uploaded.blobId());
    co_await session.database->upsert(row);
    session.scope->throwIfClosed();
}

} // namespace tolvic
