/*
 * Sets up one signed-in user for the screen tests and takes the whole setup down again. The
 * ScreenWorld constructor fills the global service registry with a configuration, a database in a
 * temporary directory, a manual clock and the repositories; the destructor removes them and closes
 * the task scope before the database. Its seeding helpers wait with runSync, so the rows are there
 * when the call returns. The recording repository notes what a screen asked for, and either passes
 * the call to a real repository, writes the message row itself, or ends without storing anything.
 * Both classes work on the same database, reached through the session.
 */
#include "screen_world.h"

#include "backend/app_config.h"
#include "backend/async/task_scope.h"
#include "backend/box/box_store.h"
#include "backend/environment.h"
#include "backend/prefs.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "backend/util/attachment_storage.h"
#include "support/run_task.h"

#include <QFile>
#include <QFileInfo>

#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <map>

namespace tolvic::test {

namespace {

// A coroutine with no work in it, so that overrides which store nothing can still hand their
// caller a task to await.
QCoro::Task<> nothing()
{
    co_return;
}

// Goes through milliseconds since the epoch, which name the same instant whatever zone the
// QDateTime is in, so local and UTC times can both be passed.
Timestamp utc(const QDateTime &time)
{
    return Timestamp::fromMillisecondsSinceEpoch(time.toMSecsSinceEpoch());
}

} // namespace

const QString ScreenWorld::kMe = QStringLiteral("me");

// The session is moved into the real repository, and the methods below fetch the database back
// through real->session(), so there is no second copy to keep in step.
RecordingMessageRepository::RecordingMessageRepository(UserSession session, Clock &clock)
    : real(std::make_shared<MessageRepositoryImpl>(std::move(session), clock))
{
}

// Takes its entry by value. The coroutine may wait at the gate while later sends grow `sent`, and
// a reference into that vector could then point at moved storage.
QCoro::Task<> RecordingMessageRepository::finishSend(Sent sent)
{
    // failSend is asked after the gate opens, so a test can still choose the outcome while the
    // send is waiting. With no function set, the send succeeds.
    co_await sendGate.wait();
    if (failSend && failSend(sent))
        throw std::runtime_error("Unable to store the message");
}
// The three recorded sends are plain functions that return the coroutine of finishSend. The entry
// is therefore in `sent` as soon as the call is made, even if the gate is closed or the send fails
// later.
QCoro::Task<> RecordingMessageRepository::sendTextMessage(QString conversationId, TextPayload payload,
                                                          std::optional<BurnDuration> burnDuration, MessageChannel channel,
                                                          std::optional<PayloadGeofence> geofence, std::optional<QString> quote)
{
    // The values are matched to the members of Sent by position. Of the three payload slots (text,
    // attachment, giphy) one is filled and two stay empty; a member added in the middle of Sent
    // would shift the rest.
    Sent entry{QStringLiteral("text"), conversationId, payload, std::nullopt, std::nullopt, burnDuration, channel, geofence, quote};
    sent.push_back(entry);
    return finishSend(entry);
}
QCoro::Task<> RecordingMessageRepository::sendAttachmentMessage(QString conversationId, FileAttachment attachment,
                                                                std::optional<BurnDuration> burnDuration, MessageChannel channel,
                                                                std::optional<PayloadGeofence> geofence, std::optional<QString> quote)
{
    Sent entry{
        QStringLiteral("attachment"), conversationId, std::nullopt, attachment, std::nullopt, burnDuration, channel, geofence, quote};
    sent.push_back(entry);
    return finishSend(entry);
}
QCoro::Task<> RecordingMessageRepository::sendGiphyMessage(QString conversationId, GiphyPayload payload,
                                                           std::optional<BurnDuration> burnDuration, MessageChannel channel,
                                                           std::optional<PayloadGeofence> geofence, std::optional<QString> quote)
{
    Sent entry{QStringLiteral("giphy"), conversationId, std::nullopt, std::nullopt, payload, burnDuration, channel, geofence, quote};
    sent.push_back(entry);
    return finishSend(entry);
}
// Call history, system and command messages are accepted but leave no trace, so a test cannot find
// them in `sent`.
QCoro::Task<> RecordingMessageRepository::sendCallHistoryMessage(QString, CallHistoryPayload)
{
    return nothing();
}
QCoro::Task<> RecordingMessageRepository::sendSystemMessage(QString, SystemPayload)
{
    return nothing();
}
QCoro::Task<> RecordingMessageRepository::sendCommandMessage(QString, CommandPayload, QStringList)
{
    return nothing();
}
// Requests are kept in their own list and end at once: sendGate and failSend do not apply to them,
// and the two optional arguments are dropped.
QCoro::Task<> RecordingMessageRepository::sendRequestMessage(QString conversationId, RequestPayload payload, std::optional<QStringList>,
                                                             std::optional<QString>)
{
    requests.emplace_back(conversationId, payload);
    return nothing();
}
QCoro::Task<> RecordingMessageRepository::processPendingMessages()
{
    return nothing();
}
SelectQuery<Message> RecordingMessageRepository::getMessagesForConversation(QString conversationId)
{
    return real->getMessagesForConversation(conversationId);
}
SelectQuery<Message> RecordingMessageRepository::getMessageById(QString messageId)
{
    return real->getMessageById(messageId);
}
QCoro::Task<bool> RecordingMessageRepository::isMessageRead(QString messageId)
{
    return real->isMessageRead(messageId);
}
LiveQuery RecordingMessageRepository::watchSentMessageStatus(QString messageId, std::function<void(SentMessageStatus)> onData,
                                                             Database::ErrorHandler onError)
{
    return real->watchSentMessageStatus(messageId, std::move(onData), std::move(onError));
}

// The id is recorded before the failure check, so a failed attempt shows up in `markedRead` as
// well. With failReadReceipts set, the row keeps its old flag.
QCoro::Task<> RecordingMessageRepository::markAsRead(QString messageId)
{
    markedRead.append(messageId);
    if (failReadReceipts)
        throw std::runtime_error("Unable to connect to the network");
    // The receipt went out: the flag is stored, as the real repository does.
    std::shared_ptr<Database> database = real->session().database;
    co_await database->execute(Query(QStringLiteral("UPDATE message SET sent_read_receipt = 1 WHERE id = ?"), messageId));
}

// Opening starts the countdown: burn_at becomes the current time plus burnDuration in
// milliseconds. Opened at 09:00:00 with a duration of 5000, the message gets 09:00:05. The same
// update sets the read-receipt flag.
QCoro::Task<> RecordingMessageRepository::openBurnMessage(QString messageId)
{
    opened.append(messageId);
    // Held in a local so that the database object lives across both awaits.
    std::shared_ptr<Database> database = real->session().database;
    const std::optional<Message> message =
        co_await database->getSingleOrNull<Message>(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), messageId));
    // An unknown id, or a message without a burn duration, changes nothing in the database but is
    // still listed in `opened`.
    if (!message || !message->burnDuration)
        co_return;
    // The time comes from the registered Clock, so one must be registered when this runs. In a
    // ScreenWorld it is the manual clock.
    const QDateTime now = ServiceRegistry::instance().find<Clock>()->nowUtc();
    const Timestamp burnAt = utc(now.addMSecs(*message->burnDuration));
    co_await database->execute(
        Query(QStringLiteral("UPDATE message SET burn_at = ?, sent_read_receipt = 1 WHERE id = ?"), burnAt, messageId));
}

QCoro::Task<bool> RecordingMessageRepository::burnMessage(QString messageId)
{
    return real->burnMessage(messageId);
}

// The row stays and is only stamped as deleted. The condition on deleted_at makes a second
// deletion keep the times of the first, while `deleted` lists both calls.
QCoro::Task<> RecordingMessageRepository::deleteMessage(QString messageId)
{
    deleted.append(messageId);
    std::shared_ptr<Database> database = real->session().database;
    const QDateTime now = ServiceRegistry::instance().find<Clock>()->nowUtc();
    co_await database->execute(
        Query(QStringLiteral("UPDATE message SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL"), utc(now), utc(now),
              messageId));
}

// A call without a conversation is recorded as "*", which keeps it apart from calls that name one.
QCoro::Task<> RecordingMessageRepository::burnOpenedReadOnceBarMessages(std::optional<QString> conversationId)
{
    burnedConversations.append(conversationId.value_or(QStringLiteral("*")));
    return real->burnOpenedReadOnceBarMessages(conversationId);
}

// Builds the time in the zone of the machine. Nine o'clock is then nine o'clock on a screen that
// formats local time, wherever the test runs, although the instant differs from zone to zone.
QDateTime localTime(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// The order of the steps matters: the registry is emptied before anything is put in, and the
// session is complete before the repositories are made. RecordingMessageRepository takes its
// session by value, so a field set on `session` afterwards would not reach it.
ScreenWorld::ScreenWorld()
    : clock(localTime(2026, 3, 10, 9, 0).toUTC())
{
    auto &registry = ServiceRegistry::instance();
    registry.reset(true);
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    // The server addresses that are set name the local machine, so a request made by a screen does
    // not leave it.
    env["ENV_NAME"] = "UNIT";
    env["GATEWAY_URL"] = "http://127.0.0.1:9/graphql";
    env["SYNC_URL"] = "http://127.0.0.1:9/graphql";
    env["WS_URL"] = "ws://127.0.0.1:9/graphql";
    env["NEW_WS_URL"] = "ws://127.0.0.1:9/realtime";
    env["POC_URL"] = "";
    env["ALLOW_SCREENSHOTS"] = true;
    env["WEBSOCKET_ENABLED"] = true;
    env["USE_VODOZEMAC"] = true;
    registry.put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env))), true);
    // Box files go into the temporary directory, which is removed together with this object, so
    // the next test does not find them.
    BoxStore::instance().setHomeDirectory(dir.path());
    runSync(Prefs::init());
    // These ids must agree with the session's below and with the device id that markReadByMe
    // writes.
    Prefs::setLoggedInIds(kMe, QStringLiteral("my-device"), QStringLiteral("mia@local.test"));

    session.userId = kMe;
    session.deviceId = QStringLiteral("my-device");
    session.database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("UNIT"), kMe, dir.path()));
    session.scope = std::make_shared<TaskScope>(QStringLiteral("screens of me"));
    // addUser writes through session.database, so this has to follow the opening of the database.
    addUser(kMe, QStringLiteral("Mia"), QStringLiteral("Meyer"));

    messages = std::make_shared<RecordingMessageRepository>(session, clock);
    // The clock is a member, not a heap object. The empty deleter lets the registry drop its
    // pointer without trying to delete that member.
    registry.put<Clock>(std::shared_ptr<Clock>(&clock, [](Clock *) {}));
    registry.put<Database>(session.database);
    registry.put<MessageRepository>(messages);
    // The conversation repository gets the real message repository, so what it calls there
    // bypasses the recorder and adds nothing to `sent`.
    registry.put<ConversationRepository>(std::make_shared<ConversationRepositoryImpl>(session, messages->real, clock));
    registry.put<UserRepository>(std::make_shared<UserRepositoryImpl>(session, clock));
}

// Queued events run first, while the services can still be found. Then the registry entries go,
// and the scope is closed before the database that its tasks may be using.
ScreenWorld::~ScreenWorld()
{
    drainEvents();
    auto &registry = ServiceRegistry::instance();
    registry.remove<UserRepository>();
    registry.remove<ConversationRepository>();
    registry.remove<MessageRepository>();
    registry.remove<Database>();
    registry.remove<Clock>();
    runSync(session.scope->close());
    runSync(session.database->close());
    messages.reset();
    Prefs::reset();
    BoxStore::instance().closeAll();
    registry.reset(true);
    // Runs what the closing steps have queued while the clock and the temporary directory, both
    // members, still exist.
    drainEvents();
}

// The e-mail address is made from the id, so different ids get different addresses.
void ScreenWorld::addUser(const QString &id, const QString &firstName, const QString &lastName)
{
    UsersCompanion user = UsersCompanion::insert(id, firstName, lastName, id + QStringLiteral("@local.test"), ContactStatus::added);
    runSync(session.database->upsert(user));
}

// Members are exactly those in memberIds: the signed-in user has to be listed too. A member row is
// named after both ids, "c1_ann" for ann in c1, so the same person can be in several
// conversations.
void ScreenWorld::addConversation(const QString &id, ConversationType type, const std::optional<QString> &title,
                                  const QStringList &memberIds, const QDateTime &updatedAt)
{
    ConversationsCompanion conversation = ConversationsCompanion::insert(id, type);
    conversation.title = title;
    conversation.createdAt = utc(updatedAt);
    conversation.updatedAt = utc(updatedAt);
    runSync(session.database->upsert(conversation));
    for (const QString &member : memberIds) {
        runSync(session.database->upsert(
            ConversationMembersCompanion::insert(id + QLatin1Char('_') + member, member, id, ConversationMemberStatus::chatMember)));
    }
}

// Sets the time whatever it was, so it can also move a conversation back. Adding a message only
// moves it forward.
void ScreenWorld::setConversationUpdatedAt(const QString &id, const QDateTime &updatedAt)
{
    runSync(session.database->execute(Query(QStringLiteral("UPDATE conversation SET updated_at = ? WHERE id = ?"), utc(updatedAt), id)));
}

// Stamps the conversation as deleted at the manual clock's time; its messages and members are left
// as they are.
void ScreenWorld::deleteConversation(const QString &id)
{
    runSync(
        session.database->execute(Query(QStringLiteral("UPDATE conversation SET deleted_at = ? WHERE id = ?"), utc(clock.nowUtc()), id)));
}

// Works in three steps: build the message rows, write the attachment files, then insert everything
// in one transaction. With the files written first, a row names a file that is already there, and
// a failed write throws before the database is touched.
void ScreenWorld::addMessages(const std::vector<SeededMessage> &seededMessages)
{
    std::vector<std::pair<MessagesCompanion, SeededMessage>> rows;
    for (const SeededMessage &seeded : seededMessages) {
        MessagesCompanion row = MessagesCompanion::insert(seeded.id, seeded.senderId, seeded.senderId + QStringLiteral("-device"),
                                                          seeded.conversationId, seeded.sentReadReceipt, seeded.channel, seeded.type);
        row.createdAt = utc(seeded.createdAt);
        row.updatedAt = utc(seeded.createdAt);
        row.burnDuration = seeded.burnDuration;
        if (seeded.burnAt)
            row.burnAt = std::optional<Timestamp>(utc(*seeded.burnAt));
        if (seeded.deletedAt)
            row.deletedAt = std::optional<Timestamp>(utc(*seeded.deletedAt));
        if (seeded.timedOutAt)
            row.timedOutAt = std::optional<Timestamp>(utc(*seeded.timedOutAt));
        row.quoteUuid = seeded.quoteUuid;
        if (seeded.withGeofence) {
            row.geofenceLat = std::optional<double>(52.5);
            row.geofenceLon = std::optional<double>(13.4);
            row.geofenceRadius = std::optional<double>(100);
        }
        rows.emplace_back(row, seeded);
    }
    // The files of stored attachments, named as the engine names them (inside the support directory).
    std::map<QString, std::pair<QString, std::optional<QString>>> storedNames;
    for (const SeededMessage &seeded : seededMessages) {
        if (!seeded.storedAttachment)
            continue;
        // Writes one file and returns its bare name, which is what the row stores;
        // attachmentFilePath adds the directory. A short write counts as a failure too.
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            QFile file(attachmentFilePath(kMe, name));
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                throw std::runtime_error("Unable to write the attachment file");
            return name;
        };
        // suffix() is what follows the last dot: for message m1 and "plan.tar.gz" the stored name
        // is "m1-file.gz".
        const QString extension = QFileInfo(seeded.storedAttachment->filename).suffix();
        const QString name = write(seeded.id + QStringLiteral("-file.") + extension, seeded.storedAttachment->file);
        std::optional<QString> thumbName;
        if (!seeded.storedAttachment->thumbnail.isEmpty())
            thumbName = write(seeded.id + QStringLiteral("-thumb.png"), seeded.storedAttachment->thumbnail);
        storedNames[seeded.id] = {name, thumbName};
    }
    // The rows and names are captured by value, because the closure is handed on and reads them
    // while the transaction runs.
    runSync(session.database->transaction([rows, storedNames](SqlExecutor &ex) {
        for (const auto &[row, copy] : rows) {
            ex.insert(row);
            if (copy.type == MessageType::text) {
                // insert returns the key of the new text row, which ties the mentions to it. For
                // other message types, text and mentions are ignored.
                const std::int64_t textId = ex.insert(TextMessagesCompanion::insert(copy.id, copy.text));
                for (const auto &[user, start, length] : copy.mentions)
                    ex.insert(TextMessageMentionsCompanion::insert(textId, user, start, length));
            }
            // Three states: unset gives no attachment row, true a locked one and false an unlocked
            // one. No path is set, as no file was written.
            if (copy.attachmentLocked) {
                ex.insert(AttachmentMessagesCompanion::insert(copy.id, QStringLiteral("report.pdf"), QStringLiteral("k"),
                                                              QStringLiteral("h"), QStringLiteral("application/pdf"),
                                                              QStringLiteral("a-") + copy.id, QString(), *copy.attachmentLocked, false,
                                                              AttachmentMessageStatus::none, AttachmentMessageStatus::none));
            }
            if (copy.storedAttachment) {
                const auto &file = *copy.storedAttachment;
                const bool mine = copy.senderId == kMe;
                const auto &[name, thumbName] = storedNames.at(copy.id);
                AttachmentMessagesCompanion attachment = AttachmentMessagesCompanion::insert(
                    copy.id, file.filename, QStringLiteral("k"), QStringLiteral("h"), file.mimeType, QStringLiteral("a-") + copy.id,
                    thumbName ? QStringLiteral("t-") + copy.id : QString(), file.locked, mine,
                    mine ? AttachmentMessageStatus::success : AttachmentMessageStatus::none, AttachmentMessageStatus::success);
                attachment.path = std::optional<QString>(name);
                attachment.thumbPath = thumbName;
                ex.insert(attachment);
            }
            // Counts from 0 for each message; the ids stay distinct because they begin with the
            // message id, as in "m1-r0" and "m1-r1".
            int n = 0;
            for (const auto &[user, status] : copy.recipients) {
                ex.insert(MessageRecipientsCompanion::insert(copy.id + QStringLiteral("-r") + QString::number(n++), copy.id, user,
                                                             user + QStringLiteral("-device"), status));
            }
            // The time only moves forward. If the conversation stands at 10:00, a message from
            // 09:00 leaves it and one from 11:00 sets 11:00, so messages may be seeded in any
            // order.
            ConversationsCompanion touched;
            touched.updatedAt = utc(copy.createdAt);
            ex.update(touched, Query(QStringLiteral("id = ? AND updated_at < ?"), copy.conversationId, utc(copy.createdAt)));
        }
    }));
}

// The column name is joined into the statement because a placeholder can stand for a value but not
// for a name. It must be a real column of `message`; the value and the id are bound.
void ScreenWorld::setMessageColumn(const QString &messageId, const QString &column, const SqlValue &value)
{
    runSync(session.database->execute(Query(QStringLiteral("UPDATE message SET ") + column + QStringLiteral(" = ? WHERE id = ?"),
                                            std::vector<SqlValue>{value, messageId})));
}

// Writes only the recipient row and leaves the message's sent_read_receipt alone. The ending
// "-mine" keeps its id apart from the "-r0" style ids of addMessages.
void ScreenWorld::markReadByMe(const QString &messageId)
{
    runSync(session.database->execute(
        Query(QStringLiteral("INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)"),
              std::vector<SqlValue>{messageId + QStringLiteral("-mine"), messageId, kMe, QStringLiteral("my-device"),
                                    code(MessageRecipientStatus::read), utc(clock.nowUtc()).toSql(), utc(clock.nowUtc()).toSql()})));
}

std::vector<QueryRow> ScreenWorld::rows(const Query &query) const
{
    return runSync(session.database->select(query));
}

} // namespace tolvic::test
