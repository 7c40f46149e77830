/*
 * Stores outgoing messages and queues them for sending, and keeps the read, burn and delete state
 * of stored ones. Each send method packs its content into an envelope, and one transaction then
 * writes the message, its recipients, its typed row and a queue row per receiving device; a
 * separate worker processes the queue afterwards. Request messages take the same writing step but
 * work out their receivers inside the transaction. Methods that wait copy the session first and
 * check its scope again after waiting, so work that outlives a sign-out ends with an exception.
 */
#include "backend/repository/messages/message_repository.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/crypto/blob_cipher.h"
#include "backend/e2ee/olm_session_cache.h"
#include "backend/graphql/generated/messages_graphql.h"
#include "backend/logger.h"
#include "backend/platform/private_files.h"
#include "backend/repository/messages/message_rows.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/messages/outgoing_message_worker.h"
#include "backend/repository/messages/read_once_bar_message_view_registry.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/util/attachment_storage.h"
#include "backend/utils/document_mime.h"
#include "backend/utils/string_ext.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace tolvic {

// One outgoing message: its envelope, how its rows are written and who receives it.
struct MessageRepositoryImpl::Envelope {
    QString conversationId;
    // Made before the transaction, so that the message row, the typed row, the recipients and the
    // queue rows share one id.
    QString messageId;
    // Turned into JSON once for each send; the queue rows of all devices carry that same text.
    PayloadMessage payload;
    MessageType type = MessageType::text;
    // Whether a `message` row with its recipient rows is stored (not for commands and answers).
    bool storeMessage = true;
    // notify = the device's user is not the signed-in user; false: notify nobody.
    bool notifyOthers = true;
    // Devices of these users are `mentioned`.
    QSet<QString> mentionedUserIds;
    // Recipient and queue rows only for these devices, when given.
    std::optional<QSet<QString>> restrictTo;
    // The typed rows, written after the message row.
    std::function<void(SqlExecutor &, const QString &messageId)> childRows;
    // Work of the same transaction before the queue rows (request answers).
    std::function<void(SqlExecutor &)> beforeQueue;
};

namespace {

using Envelope = MessageRepositoryImpl::Envelope;

// Keeps the missing path apart from the message text, so the text can be displayed without it
// while a handler can still ask for the path.
class AttachmentFileNotFoundException : public TextException {
public:
    explicit AttachmentFileNotFoundException(QString path)
        : TextException(QStringLiteral("Attachment file not found"))
        , m_path(std::move(path))
    {
    }
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

bool networkFlagOfRegisteredListener()
{
    // No registered listener counts as no network. Looked up on each call, so a listener
    // registered later is picked up.
    const std::shared_ptr<NetworkListenerRepository> listener = ServiceRegistry::instance().tryFind<NetworkListenerRepository>();
    return listener && listener->isNetworkAvailable();
}

// Puts together the part that travels to the receivers, with exactly one content payload. The
// creation time is the caller's, so every device receives the same one.
PayloadMessage envelopeOf(const QString &deviceId, MessageChannel channel, const Timestamp &createdAt,
                          std::optional<PayloadGeofence> geofence, MessagePayload payload, std::optional<std::int64_t> burnDuration,
                          std::optional<QString> quoteUuid)
{
    PayloadMessage message;
    message.senderDeviceId = deviceId;
    message.channel = channel;
    message.createdAt = createdAt;
    message.geofence = std::move(geofence);
    message.payloads.append(std::move(payload));
    // An empty list is set explicitly, so the envelope names no devices here.
    message.readReceiptDeviceIds = QStringList();
    message.quoteUuid = std::move(quoteUuid);
    message.burnDuration = burnDuration;
    return message;
}

std::optional<std::int64_t> millisecondsOf(const std::optional<BurnDuration> &duration)
{
    // No duration and a duration of zero differ: none means the message does not burn, zero marks
    // a message to be read once, which the sweep below looks for with burn_duration = 0.
    if (!duration)
        return std::nullopt;
    return value(*duration);
}

// The sender's own copy of the message. Its times come from the moment of the write, while quote,
// burn duration and geofence are taken from the payload, so that the local row agrees with what
// the receivers are told.
MessagesCompanion localMessageRow(const UserSession &session, const Envelope &envelope, const Timestamp &now)
{
    const PayloadMessage &p = envelope.payload;
    MessagesCompanion row = MessagesCompanion::insert(envelope.messageId, session.userId, session.deviceId, envelope.conversationId, false,
                                                      p.channel, envelope.type);
    row.createdAt = now;
    row.updatedAt = now;
    row.quoteUuid = p.quoteUuid;
    row.burnDuration = p.burnDuration;
    message_rows::setGeofence(row, p.geofence);
    return row;
}

// The whole send in one transaction, on the database's worker.
void writeSend(SqlExecutor &ex, const UserSession &session, const Envelope &envelope, const QString &plaintext, const Timestamp &now)
{
    // Read inside the transaction, so recipients and queue rows are drawn from one and the same
    // list of devices.
    const std::vector<message_rows::MemberDevice> devices = message_rows::activeMemberDevices(ex, envelope.conversationId);
    // A missing restriction lets every device through, while an empty set lets none through. The
    // request path relies on this: receivers that cannot be determined become an empty set, and
    // nothing is queued.
    const auto allowed = [&](const QString &deviceId) { return !envelope.restrictTo || envelope.restrictTo->contains(deviceId); };
    // A conversation the user has left (or was removed from) is written to no more: the own copy
    // is kept, shown as not sent, and nothing is queued.
    const bool left = message_rows::hasLeft(ex, envelope.conversationId, session.userId);

    if (envelope.storeMessage) {
        // Upserted: a row of the same id would only come from this very send.
        MessagesCompanion row = localMessageRow(session, envelope, now);
        ex.upsert(row);
        for (const auto &device : devices) {
            // This device wrote the message and needs no recipient row. The user's other devices
            // do get one, just as the devices of other members do.
            if (device.userId == session.userId && device.deviceId == session.deviceId)
                continue;
            if (!allowed(device.deviceId))
                continue;
            // With the status failed and no queue row, the status mapping further down reports the
            // message as failed. Otherwise the row starts idle, which shows as loading until a
            // device has answered.
            ex.insert(MessageRecipientsCompanion::insert(message_rows::newId(), envelope.messageId, device.userId, device.deviceId,
                                                         left ? MessageRecipientStatus::failed : MessageRecipientStatus::idle),
                      InsertMode::insertOrReplace);
        }
        // The conversation takes the time of the message. Commands and request answers do not come
        // through here, so they leave the conversation's time alone.
        message_rows::setConversationUpdatedAt(ex, envelope.conversationId, now);
        // Typed rows refer to the message by its id, so they follow the message row; a throw in
        // here rolls both back.
        if (envelope.childRows)
            envelope.childRows(ex, envelope.messageId);
    }
    // Stands before the check for a left conversation, so a request answer still changes the local
    // rows even when nothing can be sent any more.
    if (envelope.beforeQueue)
        envelope.beforeQueue(ex);
    if (left)
        return;

    // Receiving devices: every device of an active member except this one, the user's own other
    // devices included; the worker drops rows of deleted devices.
    QSet<QString> queued;
    // Keeps a device that the member list names twice from getting two queue rows, and so the
    // message twice.
    for (const auto &device : devices) {
        if (device.deviceId == session.deviceId || !allowed(device.deviceId) || queued.contains(device.deviceId))
            continue;
        queued.insert(device.deviceId);
        // For a user with a phone and a laptop who writes from the phone to another user, the
        // laptop gets a queue row with notify false and the other user's device one with true. A
        // system message sets notifyOthers to false, and then both get false.
        const bool notify = envelope.notifyOthers && device.userId != session.userId;
        // Decided by user and not by device, so all devices of a mentioned member carry the mark.
        // A mentioned user who is no active member has no device in the list and gets nothing.
        const bool mentioned = envelope.mentionedUserIds.contains(device.userId);
        MessageToEncryptsCompanion row = MessageToEncryptsCompanion::insert(
            message_rows::newId(), envelope.messageId, envelope.conversationId, plaintext, notify, device.deviceId, notify, mentioned);
        row.createdAt = now;
        // One row per receiving device, committed together with the message: either both exist or
        // neither does.
        ex.insert(row, InsertMode::insertOrReplace);
    }
}

// Puts a file into attachment storage; moves it when asked (rename, else copy and delete). The
// stored copy is for the owner alone, whatever rights the source file had.
void placeAttachmentFile(const QString &target, bool move, const QString &source)
{
    // When the file already lies at its target, going on would delete it as the old target and
    // leave nothing to copy.
    if (QFileInfo(source).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
        return;
    // Checked before the target is touched, so a missing source leaves an earlier stored file as
    // it was.
    if (!QFileInfo::exists(source))
        throw AttachmentFileNotFoundException(source);
    if (!PrivateFiles::ensureDirectory(QFileInfo(target).absolutePath()))
        throw TextException(QStringLiteral("Unable to store the attachment file"));
    // Qt's rename and copy both refuse to overwrite an existing file, so an old target has to go
    // first.
    if (QFileInfo::exists(target))
        QFile::remove(target);
    // When no move is asked, the rename is not even tried. When it is asked and fails, the copy
    // takes over.
    if (!move || !QFile::rename(source, target)) {
        if (!QFile::copy(source, target))
            throw TextException(QStringLiteral("Unable to store the attachment file"));
        // After a copy that stands in for a move the source can still be there. Failing to remove
        // it does not fail the send, since the stored copy is complete.
        if (move && QFileInfo::exists(source))
            QFile::remove(source);
    }
    if (!PrivateFiles::restrictFile(target)) {
        // After a plain copy the source still exists, so the stored copy can be dropped. After a
        // move the target may be the last copy of the content, so it stays even though the send
        // fails.
        if (!move)
            QFile::remove(target);
        throw TextException(QStringLiteral("Unable to store the attachment file"));
    }
}

// Decides whether receivers have to ask before they may save the file. Among documents this holds
// for names ending in ".pdf": "plan.pdf" is locked and "plan.docx" is not. Images, video and audio
// are locked whatever their name.
bool isLockedAttachment(FileAttachmentType type, const QString &filename)
{
    // Compared as written: ".PDF" is not locked.
    if (type == FileAttachmentType::document)
        return filename.endsWith(QStringLiteral(".pdf"));
    return true;
}

MessagePayload payloadOf(TextPayload text)
{
    MessagePayload payload;
    payload.text = std::move(text);
    return payload;
}

// A text without mentions gives an empty set, and a user mentioned twice counts once. The users
// are matched against the members' devices later, when the queue rows are written.
QSet<QString> mentionedUsers(const TextPayload &text)
{
    QSet<QString> users;
    if (text.mentions) {
        for (const UserMention &mention : *text.mentions)
            users.insert(mention.userId);
    }
    return users;
}

// The same message can be acknowledged towards different users; the last argument says which one
// this receipt is for.
Options$Mutation$MessageReadMutation readReceipt(const Message &message, const QString &senderId)
{
    return Options$Mutation$MessageReadMutation(Variables$Mutation$MessageReadMutation(message.conversationId, message.id, senderId));
}

// Holds the session by value, so client and scope stay alive while the request is under way.
QCoro::Task<> sendReadReceipt(UserSession session, Options$Mutation$MessageReadMutation options)
{
    QCoro::Task<QueryResult<Mutation$MessageReadMutation>> sending = mutate$MessageReadMutation(session.client, options);
    QueryResult<Mutation$MessageReadMutation> result = co_await std::move(sending);
    // Checked before the result is looked at, so a sign-out during the request surfaces as a
    // closed scope and not as a server error. After that, dataOrThrow turns a failed result into
    // an exception.
    session.scope->throwIfClosed();
    dataOrThrow(std::move(result));
}

// The sweep's condition on `conversation_id`, when one is given.
QString conversationCondition(const std::optional<QString> &conversationId, std::vector<SqlValue> &params)
{
    if (!conversationId)
        return {};
    // The value goes to the end of the list, so the returned text must also stand last in the
    // statement, after all other marks. Without a conversation both stay untouched and the sweep
    // covers all conversations.
    params.emplace_back(*conversationId);
    return QStringLiteral(" AND conversation_id = ?");
}

void sweepReadOnce(SqlExecutor &ex, const QString &userId, const std::optional<QString> &conversationId, const Timestamp &now)
{
    // First the messages that were opened, recognised by a set burn_at. They need just the time of
    // their end, and burn_at keeps the moment of opening.
    std::vector<SqlValue> opened;
    opened.emplace_back(now.toSql());
    const QString openedSql = QStringLiteral("UPDATE message SET timed_out_at = ? WHERE burn_duration = 0 AND burn_at IS NOT NULL "
                                             "AND deleted_at IS NULL AND timed_out_at IS NULL")
                              + conversationCondition(conversationId, opened);
    ex.execute(Query(openedSql, std::move(opened)));

    // Then the messages that were read but never opened through openBurnMessage, so burn_at is
    // still empty and is filled along with timed_out_at. The values must follow the marks:
    // timed_out_at, burn_at, user id, and the conversation last.
    std::vector<SqlValue> read;
    read.emplace_back(now.toSql());
    read.emplace_back(now.toSql());
    read.emplace_back(userId);
    // The two signs of having been read stand in brackets, as the OR would otherwise bypass the
    // conditions before it and the conversation condition added after it. Rows of the user's own
    // devices do not count: a message read just on the user's laptop stays, one with a read time
    // from another user's device is ended.
    const QString readSql = QStringLiteral("UPDATE message SET timed_out_at = ?, burn_at = ? WHERE burn_duration = 0 AND burn_at IS NULL "
                                           "AND deleted_at IS NULL AND timed_out_at IS NULL AND (sent_read_receipt = 1 OR id IN "
                                           "(SELECT message_id FROM message_recipient WHERE (status = 0 OR read_at IS NOT NULL) "
                                           "AND user_id <> ?))")
                            + conversationCondition(conversationId, read);
    ex.execute(Query(readSql, std::move(read)));
}

} // namespace

MessageRepositoryImpl::MessageRepositoryImpl(UserSession session, Clock &clock)
    : MessageRepositoryImpl(std::move(session), clock, Options())
{
}

MessageRepositoryImpl::MessageRepositoryImpl(UserSession session, Clock &clock, Options options)
    : m_session(std::move(session))
    , m_clock(clock)
{
    // Filled in before the options are copied, so that this object and the worker share one
    // session cache. Created afterwards, each side could end up with its own.
    if (!options.e2ee.sessionCache)
        options.e2ee.sessionCache = std::make_shared<OlmSessionCache>();
    m_e2ee = options.e2ee;
    // Tests and other callers can pass their own check; without one the registered listener is
    // asked each time.
    if (!options.isNetworkAvailable)
        options.isNetworkAvailable = networkFlagOfRegisteredListener;
    // The worker gets a plain pointer to the clock, so the clock must outlive the worker and not
    // merely this repository. The worker is shared because a started run can hold it longer than
    // the repository lives.
    m_worker = std::make_shared<OutgoingMessageWorker>(m_session, options, &m_clock);
}

MessageRepositoryImpl::~MessageRepositoryImpl()
{
    // A run that is still waiting holds its own reference to the worker, so letting go of ours
    // would not be enough to stop it.
    m_worker->stopWorker();
}

UserSession MessageRepositoryImpl::boundSession() const
{
    // Throws once the scope is closed, so a method called after sign-out ends here before it
    // touches the database. The copy that is returned lets a coroutine go on without reading
    // members after it has waited.
    m_session.scope->throwIfClosed();
    return m_session;
}

// ---- sending ----

QCoro::Task<> MessageRepositoryImpl::commonSend(Envelope envelope)
{
    const UserSession session = boundSession();
    // Both ids are needed further down: they mark the sender of the row and are what this device
    // is skipped by when receivers are collected.
    if (session.deviceId.isEmpty() || session.userId.isEmpty())
        throw TextException(QStringLiteral("No logged in device"));
    const Timestamp now = nowOf(m_clock);
    const QString plaintext = envelope.payload.toJsonText();
    // Everything is captured by value, since the body runs on the database's worker and must not
    // look into this object.
    std::function<void(SqlExecutor &)> body = [session, envelope, plaintext, now](SqlExecutor &ex) {
        writeSend(ex, session, envelope, plaintext, now);
    };
    co_await session.database->transaction(body);
    // Reached after the commit. A scope closed meanwhile makes the call throw, yet the message is
    // stored and stays queued.
    session.scope->throwIfClosed();
}

QCoro::Task<> MessageRepositoryImpl::sendTextMessage(QString conversationId, TextPayload payload, std::optional<BurnDuration> burnDuration,
                                                     MessageChannel channel, std::optional<PayloadGeofence> geofence,
                                                     std::optional<QString> quoteUuid)
{
    const UserSession session = boundSession();
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = message_rows::newId();
    envelope.type = MessageType::text;
    // Taken from the payload before it goes into the envelope; the ids reach the queue rows as the
    // mentioned mark.
    envelope.mentionedUserIds = mentionedUsers(payload);
    envelope.payload = envelopeOf(session.deviceId, channel, nowOf(m_clock), std::move(geofence), payloadOf(payload),
                                  millisecondsOf(burnDuration), std::move(quoteUuid));
    // Keeps its own copy of the payload, because it runs later, inside the transaction, when this
    // method's arguments may have been moved on.
    envelope.childRows = [payload](SqlExecutor &ex, const QString &messageId) { message_rows::insertText(ex, messageId, payload); };
    QCoro::Task<> sending = commonSend(std::move(envelope));
    co_await std::move(sending);
}

QCoro::Task<> MessageRepositoryImpl::sendAttachmentMessage(QString conversationId, FileAttachment attachment,
                                                           std::optional<BurnDuration> burnDuration, MessageChannel channel,
                                                           std::optional<PayloadGeofence> geofence, std::optional<QString> quoteUuid)
{
    const UserSession session = boundSession();
    Clock *clock = &m_clock;
    // The ids are made before anything else because the stored file names are derived from them.
    const QString messageId = message_rows::newId();
    const QString attachmentId = message_rows::newId();
    // A path of nothing but spaces counts as no thumbnail. The payload and the row then carry an
    // empty thumbnail id.
    const bool hasThumbnail = attachment.thumbPath && !attachment.thumbPath->trimmed().isEmpty();
    const QString thumbnailId = hasThumbnail ? message_rows::newId() : QString();

    // Stored names take only an extension that is safe in a file name (a name such as "../../x"
    // would otherwise lead out of the directory).
    const QString fileName =
        _buildAttachmentStorageFilename(conversationId, messageId, attachmentId, attachmentExtensionOf(attachment.filename));
    std::optional<QString> thumbName;
    if (hasThumbnail)
        thumbName = _buildAttachmentStorageFilename(conversationId, messageId, thumbnailId,
                                                    attachmentExtensionOf(QFileInfo(*attachment.thumbPath).fileName()));

    // Files are put in place before any row is written, so a file that cannot be stored ends the
    // send with nothing in the database. Audio is moved and its source is gone afterwards; images,
    // videos and documents are copied and the source stays.
    placeAttachmentFile(attachmentFilePath(session.userId, fileName), attachment.type == FileAttachmentType::audio, attachment.path);
    // The thumbnail is moved whatever the type of attachment, so callers must not count on their
    // thumbnail file afterwards.
    if (thumbName)
        placeAttachmentFile(attachmentFilePath(session.userId, *thumbName), true, *attachment.thumbPath);

    const QString key = generateAesKeyBase64();
    // The payload goes to the receivers and the row below stays here. Ids, key and lock have to be
    // the same in both, as they describe the same stored file.
    AttachmentPayload payload;
    payload.filename = attachment.filename;
    payload.aesKey = key;
    payload.hmacKey = key;
    payload.mimeType = _inferAttachmentMimeType(attachment.type, attachment.filename);
    payload.attachmentId = attachmentId;
    payload.thumbnailId = thumbnailId;
    payload.isLocked = isLockedAttachment(attachment.type, attachment.filename);

    AttachmentMessagesCompanion row =
        AttachmentMessagesCompanion::insert(messageId, payload.filename, key, key, payload.mimeType, attachmentId, thumbnailId,
                                            payload.isLocked, true, AttachmentMessageStatus::none, AttachmentMessageStatus::success);
    // Just the file name is stored, not the full path; a reader has to put it together again with
    // attachmentFilePath and the user id.
    row.path = std::optional<QString>(fileName);
    if (thumbName)
        row.thumbPath = std::optional<QString>(*thumbName);

    MessagePayload content;
    content.attachment = payload;
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = messageId;
    envelope.type = MessageType::attachment;
    envelope.payload = envelopeOf(session.deviceId, channel, nowOf(*clock), std::move(geofence), std::move(content),
                                  millisecondsOf(burnDuration), std::move(quoteUuid));
    // The row already carries the message id from above, so the id handed in is not needed.
    envelope.childRows = [row](SqlExecutor &ex, const QString &) { ex.insert(row); };
    QCoro::Task<> sending = commonSend(std::move(envelope));
    co_await std::move(sending);
}

QCoro::Task<> MessageRepositoryImpl::sendGiphyMessage(QString conversationId, GiphyPayload payload,
                                                      std::optional<BurnDuration> burnDuration, MessageChannel channel,
                                                      std::optional<PayloadGeofence> geofence, std::optional<QString> quoteUuid)
{
    const UserSession session = boundSession();
    MessagePayload content;
    content.giphy = payload;
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = message_rows::newId();
    envelope.type = MessageType::giphy;
    envelope.payload = envelopeOf(session.deviceId, channel, nowOf(m_clock), std::move(geofence), std::move(content),
                                  millisecondsOf(burnDuration), std::move(quoteUuid));
    // The typed row is written from the same payload that the receivers get, so both sides store
    // the same content.
    envelope.childRows = [payload](SqlExecutor &ex, const QString &messageId) { message_rows::insertGiphy(ex, messageId, payload); };
    QCoro::Task<> sending = commonSend(std::move(envelope));
    co_await std::move(sending);
}

QCoro::Task<> MessageRepositoryImpl::sendLocationMessage(QString conversationId, LocationPayload payload)
{
    const UserSession session = boundSession();
    MessagePayload content;
    content.myLocation = payload;
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = message_rows::newId();
    envelope.type = MessageType::myLocation;
    // Locations carry no geofence, no burn duration and no quote, and they go out on a fixed
    // channel, not on one the caller picks.
    envelope.payload = envelopeOf(session.deviceId, MessageChannel::tolvicOff, nowOf(m_clock), std::nullopt, std::move(content),
                                  std::nullopt, std::nullopt);
    envelope.childRows = [payload](SqlExecutor &ex, const QString &messageId) { message_rows::insertLocation(ex, messageId, payload); };
    QCoro::Task<> sending = commonSend(std::move(envelope));
    co_await std::move(sending);
}

QCoro::Task<> MessageRepositoryImpl::sendCallHistoryMessage(QString conversationId, CallHistoryPayload payload)
{
    const UserSession session = boundSession();
    MessagePayload content;
    content.callPayload = payload;
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = message_rows::newId();
    envelope.type = MessageType::call;
    envelope.payload = envelopeOf(session.deviceId, MessageChannel::tolvicOff, nowOf(m_clock), std::nullopt, std::move(content),
                                  std::nullopt, std::nullopt);
    envelope.childRows = [payload](SqlExecutor &ex, const QString &messageId) { message_rows::insertCall(ex, messageId, payload); };
    // Taken before the await: the repository may be gone when it resumes.
    std::shared_ptr<OutgoingMessageWorker> worker = m_worker;
    QCoro::Task<> sending = commonSend(std::move(envelope));
    co_await std::move(sending);

    // One processing run right away; its failure goes no further than the log.
    session.scope->start(
        [worker]() -> QCoro::Task<> {
            // Runs after the commit, so the queue rows exist by the time the worker looks, and a
            // failed run takes neither the message nor its rows back. The caller does not wait for
            // this run and does not hear of its failure.
            try {
                QCoro::Task<> run = worker->processPendingMessages();
                co_await std::move(run);
            } catch (const OwnerGoneException &) {
                // The owner having gone is no failure of the processing, so it is passed on to the
                // scope and not logged as one.
                throw;
            } catch (...) {
                logger().e(QStringLiteral("Failed to process queued call history message"), describeException(std::current_exception()));
            }
        },
        QStringLiteral("Failed to process queued call history message"));
}

QCoro::Task<> MessageRepositoryImpl::sendSystemMessage(QString conversationId, SystemPayload payload)
{
    const UserSession session = boundSession();
    MessagePayload content;
    content.system = payload;
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = message_rows::newId();
    envelope.type = MessageType::system;
    // Receivers still get the notice, but their queue rows ask for no notification.
    envelope.notifyOthers = false;
    envelope.payload =
        envelopeOf(session.deviceId, MessageChannel::system, nowOf(m_clock), std::nullopt, std::move(content), std::nullopt, std::nullopt);
    envelope.childRows = [payload](SqlExecutor &ex, const QString &messageId) { message_rows::insertSystem(ex, messageId, payload); };
    QCoro::Task<> sending = commonSend(std::move(envelope));
    co_await std::move(sending);
}

// A command tells other devices to do something and is never shown as a message: there is no
// message row, no recipient row and no new conversation time, just queue rows.
QCoro::Task<> MessageRepositoryImpl::sendCommandMessage(QString conversationId, CommandPayload payload, QStringList recipientDeviceIds)
{
    const UserSession session = boundSession();
    MessagePayload content;
    content.command = payload;
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = message_rows::newId();
    envelope.type = MessageType::command;
    envelope.storeMessage = false;
    envelope.notifyOthers = false;
    // An empty list means no restriction here, so the command goes to all devices of active
    // members except this one. Setting an empty restriction instead would send it to nobody.
    if (!recipientDeviceIds.isEmpty())
        envelope.restrictTo = QSet<QString>(recipientDeviceIds.begin(), recipientDeviceIds.end());
    envelope.payload =
        envelopeOf(session.deviceId, MessageChannel::system, nowOf(m_clock), std::nullopt, std::move(content), std::nullopt, std::nullopt);
    QCoro::Task<> sending = commonSend(std::move(envelope));
    co_await std::move(sending);
}

namespace {

// The devices a save request or its answer goes to, read inside the send's transaction.
QSet<QString> requestRecipients(SqlExecutor &ex, const UserSession &session, const QString &conversationId, const RequestPayload &request,
                                const std::optional<QString> &requestMessageId)
{
    // A request about a message that is not stored here has no receivers; the empty set returned
    // keeps the send from queueing anything.
    const std::optional<Message> referenced = message_rows::findMessage(ex, request.messageId);
    if (!referenced)
        return {};
    QSet<QString> users;
    switch (request.requestType) {
    case RequestPayloadType::requestToSave:
        // A new request goes to the devices of the message's sender, who can answer it, and to the
        // user's own other devices, so that they show it too.
        users = {session.userId, referenced->senderId};
        break;
    case RequestPayloadType::acceptRelease:
    case RequestPayloadType::declined: {
        // An answer without the id of its request cannot be tied to anybody, so the set stays
        // empty.
        if (!requestMessageId || requestMessageId->isEmpty())
            break;
        // Finds who asked. The type condition matches a request that is still open, so this has to
        // run before answerRequest changes that type. If user B asked to save a message of user A,
        // the referenced message gives A and this row gives B, and the answer goes to the devices
        // of both except this one.
        const auto rows =
            ex.select(Query(QStringLiteral("SELECT m.sender_id AS sender_id FROM request_message r JOIN message m ON m.id = "
                                           "r.message_id WHERE r.message_id = ? AND r.referenced_message_id = ? AND r.type = ?"),
                            *requestMessageId, request.messageId, code(RequestMessageType::requestToSave)))
                .rows;
        if (rows.empty())
            break;
        users.insert(referenced->senderId);
        for (const QueryRow &row : rows)
            users.insert(row.toText(QStringLiteral("sender_id")));
        break;
    }
    case RequestPayloadType::unknown:
        break;
    }
    if (users.isEmpty())
        return {};
    QSet<QString> devices;
    // Takes devices that are not deleted, of members with status 0 or 1, without this device. A
    // user found above who is no such member drops out here, so the result can be empty.
    const auto rows =
        ex.select(Query(QStringLiteral("SELECT d.id AS id, d.user_id AS user_id FROM conversation_member m JOIN user_device d "
                                       "ON d.user_id = m.user_id WHERE m.conversation_id = ? AND m.status IN (0, 1) "
                                       "AND d.deleted_at IS NULL AND d.id <> ?"),
                        conversationId, session.deviceId))
            .rows;
    for (const QueryRow &row : rows) {
        if (users.contains(row.toText(QStringLiteral("user_id"))))
            devices.insert(row.toText(QStringLiteral("id")));
    }
    return devices;
}

void answerRequest(SqlExecutor &ex, const RequestPayload &request, const std::optional<QString> &requestMessageId)
{
    // Accepting opens the attachment here right away; declining leaves the lock as it is. The
    // update goes by the message the request is about, not by the request's own id.
    if (request.requestType == RequestPayloadType::acceptRelease) {
        AttachmentMessagesCompanion unlocked;
        unlocked.isLocked = false;
        ex.update(unlocked, Query(QStringLiteral("message_id = ?"), request.messageId));
    }
    if (!requestMessageId || requestMessageId->isEmpty())
        return;
    RequestMessagesCompanion answer;
    answer.type = message_rows::requestMessageTypeOf(request.requestType);
    answer.filename = request.filename;
    // Matches a request that is still open, so an answer that comes second finds no row and leaves
    // the first one standing. The new type records the decision, and the file name is taken over
    // from the answer.
    ex.update(answer, Query(QStringLiteral("message_id = ? AND referenced_message_id = ? AND type = ?"), *requestMessageId,
                            request.messageId, code(RequestMessageType::requestToSave)));
}

} // namespace

// Does not go through commonSend, because the receivers are worked out from rows that the same
// transaction goes on to change.
QCoro::Task<> MessageRepositoryImpl::sendRequestMessage(QString conversationId, RequestPayload payload,
                                                        std::optional<QStringList> recipientDeviceIds,
                                                        std::optional<QString> requestMessageId)
{
    const UserSession session = boundSession();
    if (session.deviceId.isEmpty())
        throw TextException(QStringLiteral("No logged in device"));
    // One time for the payload and for the stored rows.
    const Timestamp now = nowOf(m_clock);
    MessagePayload content;
    content.request = payload;
    Envelope envelope;
    envelope.conversationId = conversationId;
    envelope.messageId = message_rows::newId();
    envelope.type = MessageType::request;
    // Just the request itself becomes a message. An answer is kept as a change to the existing
    // request row and stores no message, so childRows below is not called for it.
    envelope.storeMessage = payload.requestType == RequestPayloadType::requestToSave;
    envelope.payload =
        envelopeOf(session.deviceId, MessageChannel::tolvicOff, now, std::nullopt, std::move(content), std::nullopt, std::nullopt);
    const bool answering = payload.requestType == RequestPayloadType::acceptRelease || payload.requestType == RequestPayloadType::declined;
    if (answering)
        envelope.beforeQueue = [payload, requestMessageId](SqlExecutor &ex) { answerRequest(ex, payload, requestMessageId); };
    envelope.childRows = [payload](SqlExecutor &ex, const QString &messageId) {
        RequestMessagesCompanion row =
            RequestMessagesCompanion::insert(messageId, message_rows::requestMessageTypeOf(payload.requestType), payload.messageId);
        row.filename = payload.filename;
        ex.insert(row);
    };
    const QString plaintext = envelope.payload.toJsonText();
    std::function<void(SqlExecutor &)> body = [session, envelope, plaintext, now, conversationId, payload, recipientDeviceIds,
                                               requestMessageId](SqlExecutor &ex) {
        // The captured envelope is constant inside the body, so the receivers are set on a copy.
        // They must be settled before writeSend, which runs answerRequest: once the request's type
        // has changed, the lookup finds nothing and the answer would go to nobody.
        Envelope resolved = envelope;
        // A given list is taken as it is, so an empty one reaches no device, unlike in
        // sendCommandMessage. A missing list has the receivers worked out from the request.
        if (recipientDeviceIds)
            resolved.restrictTo = QSet<QString>(recipientDeviceIds->begin(), recipientDeviceIds->end());
        else
            resolved.restrictTo = requestRecipients(ex, session, conversationId, payload, requestMessageId);
        writeSend(ex, session, resolved, plaintext, now);
    };
    co_await session.database->transaction(body);
    session.scope->throwIfClosed();
}

// ---- the worker ----

void MessageRepositoryImpl::startWorker()
{
    m_worker->startWorker();
}

void MessageRepositoryImpl::stopWorker()
{
    m_worker->stopWorker();
}

void MessageRepositoryImpl::wakeWorker()
{
    m_worker->wake();
}

std::optional<std::chrono::milliseconds> MessageRepositoryImpl::nextRetryIn() const
{
    return m_worker->nextRetryIn();
}

QCoro::Task<> MessageRepositoryImpl::processPendingMessages()
{
    // The local reference keeps the worker alive while the run waits, even if this repository is
    // destroyed in the meantime.
    std::shared_ptr<OutgoingMessageWorker> worker = m_worker;
    QCoro::Task<> run = worker->processPendingMessages();
    co_await std::move(run);
}

// ---- reading ----

SelectQuery<Message> MessageRepositoryImpl::getMessagesForConversation(QString conversationId)
{
    // Same order as in the list of newest messages, but without a limit. Deleted messages are
    // included, so the caller has to look at deleted_at.
    return SelectQuery<Message>(
        m_session.database,
        Query(QStringLiteral("SELECT * FROM message WHERE conversation_id = ? ORDER BY created_at DESC, rowid DESC"), conversationId));
}

SelectQuery<Message> MessageRepositoryImpl::getMessageById(QString messageId)
{
    return SelectQuery<Message>(m_session.database, messageById(messageId));
}

QCoro::Task<bool> MessageRepositoryImpl::isMessageRead(QString messageId)
{
    const UserSession session = boundSession();
    // EXISTS gives one row holding 0 or 1, and a single recipient row with the status read is
    // enough for 1.
    const Query query(QStringLiteral("SELECT EXISTS(SELECT 1 FROM message_recipient WHERE message_id = ? AND status = ?) AS is_read"),
                      messageId, code(MessageRecipientStatus::read));
    std::vector<QueryRow> rows = co_await session.database->select(query);
    session.scope->throwIfClosed();
    const bool read = !rows.empty() && rows.front().toInt(QStringLiteral("is_read")) != 0;
    co_return read;
}

// The best news wins: one device that has read the message gives read, even when others failed.
// Delivered plus failed gives sent. Failed plus idle gives failed once nothing is queued, and
// loading while something still is. Without any recipients the answer is loading.
SentMessageStatus MessageRepositoryImpl::_mapRecipientsToSentStatus(const std::vector<MessageRecipient> &recipients, bool stillQueued)
{
    const auto any = [&](MessageRecipientStatus status) {
        return std::any_of(recipients.begin(), recipients.end(), [&](const MessageRecipient &r) { return r.status == status; });
    };
    if (any(MessageRecipientStatus::read))
        return SentMessageStatus::read;
    if (any(MessageRecipientStatus::delivered))
        return SentMessageStatus::sent;
    if (any(MessageRecipientStatus::failed) && !stillQueued)
        return SentMessageStatus::failed;
    return SentMessageStatus::loading;
}

LiveQuery MessageRepositoryImpl::watchSentMessageStatus(QString messageId, std::function<void(SentMessageStatus)> onData,
                                                        Database::ErrorHandler onError)
{
    // The recipients' statuses, one more row for each file of the message that the upload gave
    // up on (such a file never arrives, so the message failed whatever the devices acknowledged),
    // and one for each of its rows still in the outgoing queues.
    const Query query(QStringLiteral("SELECT status, 0 AS kind FROM message_recipient WHERE message_id = ? "
                                     "UNION ALL SELECT NULL, 1 FROM attachment_message WHERE message_id = ? AND is_upload = 1 "
                                     "AND upload_status = ? UNION ALL SELECT NULL, 2 FROM message_to_encrypt WHERE message_id = ? "
                                     "UNION ALL SELECT NULL, 2 FROM message_to_send WHERE message_id = ?"),
                      messageId, messageId, std::int64_t(AttachmentMessageStatus::failed), messageId, messageId);
    // Holds the status reported last, shared by all calls of the callback. It starts out empty, so
    // the first result is always reported; after that a change in the rows is passed on just when
    // it alters the status.
    auto last = std::make_shared<std::optional<SentMessageStatus>>();
    // The callback captures nothing of this object, so it does not depend on the repository
    // staying alive.
    return m_session.database->watchRows(
        query,
        [last, onData](std::vector<QueryRow> rows) {
            std::vector<MessageRecipient> recipients;
            bool uploadFailed = false;
            bool stillQueued = false;
            for (const QueryRow &row : rows) {
                // The kind tells the joined parts apart: 0 is a recipient with its status, 1 an
                // upload that was given up, 2 a row still queued. The last two have NULL as
                // status, so it must not be read for them.
                const std::int64_t kind = row.toInt(QStringLiteral("kind"));
                if (kind == 1) {
                    uploadFailed = true;
                    continue;
                }
                if (kind == 2) {
                    stillQueued = true;
                    continue;
                }
                // Just the status is filled in, which is all the mapping looks at.
                MessageRecipient recipient;
                recipient.status = messageRecipientStatusFrom(row.toInt(QStringLiteral("status")));
                recipients.push_back(std::move(recipient));
            }
            const SentMessageStatus status = uploadFailed ? SentMessageStatus::failed : _mapRecipientsToSentStatus(recipients, stillQueued);
            if (*last == status)
                return;
            *last = status;
            onData(status);
        },
        std::move(onError));
}

QCoro::Task<> MessageRepositoryImpl::markAsRead(QString messageId)
{
    const UserSession session = boundSession();
    std::optional<Message> message = co_await session.database->getSingleOrNull<Message>(messageById(messageId));
    session.scope->throwIfClosed();
    // An unknown message or one already acknowledged ends here quietly, so repeated calls send
    // nothing twice.
    if (!message || message->sentReadReceipt)
        co_return;
    // One receipt towards the sender and then one towards the signed-in user. If either throws,
    // the flag below stays unset, and a later call sends both again.
    QCoro::Task<> toSender = sendReadReceipt(session, readReceipt(*message, message->senderId));
    co_await std::move(toSender);
    QCoro::Task<> toReader = sendReadReceipt(session, readReceipt(*message, session.userId));
    co_await std::move(toReader);
    MessagesCompanion sent;
    sent.sentReadReceipt = true;
    co_await session.database->update(sent, Query(QStringLiteral("id = ?"), messageId));
    session.scope->throwIfClosed();
}

QCoro::Task<> MessageRepositoryImpl::openBurnMessage(QString messageId)
{
    const UserSession session = boundSession();
    // Keeps this object alive across the waits, since the clock and other methods are used after
    // them. It requires that the repository is owned by a shared pointer; otherwise
    // shared_from_this throws.
    std::shared_ptr<MessageRepositoryImpl> self = shared_from_this();
    std::optional<Message> message = co_await session.database->getSingleOrNull<Message>(messageById(messageId));
    session.scope->throwIfClosed();
    if (!message) {
        logger().d(QStringLiteral("Unable to find message to burn: ") + messageId);
        co_return;
    }
    if (message->burnDuration) {
        MessagesCompanion opened;
        // The burn time counts from the opening: a duration of 30000 opened at 12:00:00 gives
        // 12:00:30. A duration of 0 gives the moment of opening itself, and that set value is what
        // the sweep recognises an opened message by.
        opened.burnAt = std::optional<Timestamp>(nowOf(m_clock).addMilliseconds(*message->burnDuration));
        co_await session.database->update(opened, Query(QStringLiteral("id = ?"), messageId));
        session.scope->throwIfClosed();
    }
    // Settled before the receipts go out, so a conversation opened or closed during that wait does
    // not change the outcome. A message without a duration is not equal to 0 and is not burnt
    // here. With the conversation open, the message is left to burnOpenedReadOnceBarMessages.
    const bool burnNow =
        message->burnDuration == std::int64_t(0) && !ReadOnceBarMessageViewRegistry::isConversationOpen(message->conversationId);
    // If the receipt fails, its exception skips the burning below. The burn time is stored by
    // then, so the sweep can still end a message to be read once.
    QCoro::Task<> reading = self->markAsRead(messageId);
    co_await std::move(reading);
    if (burnNow) {
        QCoro::Task<bool> burning = self->burnMessage(messageId);
        co_await std::move(burning);
    }
}

QCoro::Task<bool> MessageRepositoryImpl::burnMessage(QString messageId)
{
    const UserSession session = boundSession();
    MessagesCompanion burnt;
    // Burning sets the time of the end and keeps the row. An unknown or deleted message matches
    // nothing and gives false; one burnt before gets a new time and gives true.
    burnt.timedOutAt = std::optional<Timestamp>(nowOf(m_clock));
    const std::int64_t changed =
        co_await session.database->update(burnt, Query(QStringLiteral("id = ? AND deleted_at IS NULL"), messageId));
    session.scope->throwIfClosed();
    co_return changed > 0;
}

QCoro::Task<> MessageRepositoryImpl::deleteMessage(QString messageId)
{
    const UserSession session = boundSession();
    std::shared_ptr<MessageRepositoryImpl> self = shared_from_this();
    std::optional<Message> message = co_await session.database->getSingleOrNull<Message>(messageById(messageId));
    session.scope->throwIfClosed();
    // An already deleted message ends here, so no second command is sent and the first deletion
    // time stays.
    if (!message || message->deletedAt)
        co_return;
    const Timestamp now = nowOf(m_clock);
    MessagesCompanion deleted;
    // The row stays and is just marked, which is why queries that want living messages test
    // deleted_at.
    deleted.deletedAt = std::optional<Timestamp>(now);
    deleted.updatedAt = now;
    co_await session.database->update(deleted, Query(QStringLiteral("id = ?"), messageId));
    session.scope->throwIfClosed();
    CommandPayload command;
    command.commandType = CommandType::deleteMessage;
    // Names the message to delete. The command itself travels under a new id of its own.
    command.commandUuid = messageId;
    // Queued after the local deletion and without a device list, so it goes to all devices of
    // active members, the user's other ones included.
    QCoro::Task<> queueing = self->sendCommandMessage(message->conversationId, command);
    co_await std::move(queueing);
}

QCoro::Task<> MessageRepositoryImpl::burnOpenedReadOnceBarMessages(std::optional<QString> conversationId)
{
    const UserSession session = boundSession();
    const Timestamp now = nowOf(m_clock);
    const QString userId = session.userId;
    // Both updates run in one transaction and with the same time, so no reader sees one half of
    // the sweep without the other.
    std::function<void(SqlExecutor &)> sweep = [userId, conversationId, now](SqlExecutor &ex) {
        sweepReadOnce(ex, userId, conversationId, now);
    };
    co_await session.database->transaction(sweep);
    session.scope->throwIfClosed();
}

// ---- attachment helpers ----

QString MessageRepositoryImpl::_buildAttachmentStorageFilename(const QString &conversationId, const QString &messageId,
                                                               const QString &fileId, const QString &extension)
{
    QString ext = extension;
    // "jpg" and ".jpg" lead to the same name; an empty extension stays empty and adds no dot.
    if (!ext.isEmpty() && !ext.startsWith(QLatin1Char('.')))
        ext.prepend(QLatin1Char('.'));
    // Hashing the three ids gives 64 hexadecimal digits, followed by the extension, for example 64
    // digits and ".jpg". The same ids lead to the same name again, and an attachment and its
    // thumbnail differ through their file id.
    const QByteArray text = (conversationId + QLatin1Char('-') + messageId + QLatin1Char('-') + fileId).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex()) + ext;
}

QString MessageRepositoryImpl::_inferAttachmentMimeType(FileAttachmentType type, const QString &filename)
{
    // Lower case lets "CLIP.MP4" match ".mp4"; the comparisons below expect the leading dot.
    const QString ext = extension(filename).toLower();
    switch (type) {
    case FileAttachmentType::audio:
        // Fixed for audio, whatever the file name says.
        return QStringLiteral("audio/m4a");
    case FileAttachmentType::video:
        if (ext == QLatin1String(".mp4"))
            return QStringLiteral("video/mp4");
        if (ext == QLatin1String(".mov"))
            return QStringLiteral("video/quicktime");
        // An unfamiliar extension keeps the general kind, so the file still counts as a video;
        // images below do the same.
        return QStringLiteral("video/*");
    case FileAttachmentType::document: {
        // The shared document table is asked first; ".json" is tried after it, and anything else
        // counts as plain bytes.
        if (const std::optional<QString> known = documentMimeTypeForExtension(ext))
            return *known;
        if (ext == QLatin1String(".json"))
            return QStringLiteral("application/json");
        return QStringLiteral("application/octet-stream");
    }
    case FileAttachmentType::image:
        if (ext == QLatin1String(".jpg") || ext == QLatin1String(".jpeg"))
            return QStringLiteral("image/jpeg");
        if (ext == QLatin1String(".png"))
            return QStringLiteral("image/png");
        if (ext == QLatin1String(".gif"))
            return QStringLiteral("image/gif");
        if (ext == QLatin1String(".webp"))
            return QStringLiteral("image/webp");
        return QStringLiteral("image/*");
    }
    // Every case above returns, so this is reached just by a value outside the enumeration.
    return QStringLiteral("application/octet-stream");
}

} // namespace tolvic
