#include "engine_fixture.h"

#include "backend/graphql/generated/conversations_graphql.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/messages/read_once_bar_message_view_registry.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/server_result.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

namespace tolvic {
namespace {

using test::runSync;
using test::TestEngine;

MessagePayload textPayload(const QString &text, std::optional<QList<UserMention>> mentions = std::nullopt)
{
    MessagePayload payload;
    payload.text = TextPayload{text, std::move(mentions)};
    return payload;
}

MessagePayload commandPayload(CommandType type, const QString &uuid)
{
    MessagePayload payload;
    payload.command = CommandPayload{type, uuid};
    return payload;
}

std::optional<QueryRow> messageRow(const TestEngine &engine, const QString &id)
{
    const auto rows = engine.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), id));
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

// me on my-device and my-phone; bo (b1), cy (c1), dan (d1). c1: me and bo; g1: me, bo, cy;
// g2: me and dan.
class IncomingMessageTest : public test::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        me = &addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
        myPhone = &addEngine(QStringLiteral("me"), QStringLiteral("my-phone"));
        bo = &addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
        cy = &addEngine(QStringLiteral("cy"), QStringLiteral("c1"));
        dan = &addEngine(QStringLiteral("dan"), QStringLiteral("d1"));
        addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
        addConversation(QStringLiteral("g1"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
        addConversation(QStringLiteral("g2"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("dan")});
        publish();
    }

    // Queues a raw event for a device; `origin` is the device the event names.
    QString injectEvent(const TestEngine &target, const QString &type, const QJsonObject &payload, const QString &origin = {})
    {
        QJsonObject body{{"deviceId", target.deviceId()},
                         {"type", type},
                         {"payload", QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact))}};
        if (!origin.isEmpty())
            body.insert(QStringLiteral("origin"), origin);
        return server()
            .control("POST", QStringLiteral("events"), body)
            .value(QStringLiteral("events"))
            .toArray()
            .first()
            .toObject()
            .value(QStringLiteral("id"))
            .toString();
    }

    // The decryptionError commands queued on a device, as (receiver device, session id).
    std::vector<std::pair<QString, QString>> decryptionErrors(const TestEngine &engine)
    {
        std::vector<std::pair<QString, QString>> out;
        for (const QueryRow &row :
             engine.rows(QStringLiteral("SELECT receiver_device_id, plaintext FROM message_to_encrypt ORDER BY rowid"))) {
            const PayloadMessage envelope = PayloadMessage::fromJsonText(row.toText(QStringLiteral("plaintext")));
            const auto &command = envelope.payloads.front().command;
            if (command && command->commandType == CommandType::decryptionError)
                out.emplace_back(row.toText(QStringLiteral("receiver_device_id")), command->commandUuid);
        }
        return out;
    }

    // The events queued for a device, as the server holds them: (type, payload object).
    std::vector<std::pair<QString, QJsonObject>> queuedPayloads(const TestEngine &engine)
    {
        std::vector<std::pair<QString, QJsonObject>> out;
        const QJsonObject queues = server().state().value(QStringLiteral("queues")).toObject();
        for (const auto &value : queues.value(engine.deviceId()).toArray()) {
            const QJsonObject event = value.toObject();
            out.emplace_back(event.value(QStringLiteral("type")).toString(),
                             QJsonDocument::fromJson(event.value(QStringLiteral("payload")).toString().toUtf8()).object());
        }
        return out;
    }

    // A MESSAGE_added of bo's device that cannot be decrypted, with the given session id.
    void injectGarbage(const QString &messageId, const QString &sessionId)
    {
        injectEvent(*me, QStringLiteral("MESSAGE_added"),
                    QJsonObject{{"conversationId", "c1"},
                                {"message", "bm90IGFuIG9sbSBtZXNzYWdl"},
                                {"messageId", messageId},
                                {"senderId", "bo"},
                                {"senderDeviceId", "b1"},
                                {"keyType", 1},
                                {"sessionId", sessionId}});
    }

    // The queued events of a device through its handler as one batch; the events it answered
    // without a failure are acknowledged. Answers what the handler answered.
    std::vector<std::exception_ptr> receiveBatch(TestEngine &engine)
    {
        const UserSession &session = engine.session();
        const std::optional<Query$SyncEventsQuery> data = dataOrThrow(runSync(query$SyncEventsQuery(session.client)));
        const std::vector<Query$SyncEventsQuery$syncEvents> events = data->syncEvents();
        const std::vector<std::exception_ptr> results = runSync(engine.incoming->handleBatch(session, events));
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i])
                continue;
            const auto options = Options$Mutation$ConsumeSyncEventMutation(Variables$Mutation$ConsumeSyncEventMutation(events[i].id()));
            dataOrThrow(runSync(mutate$ConsumeSyncEventMutation(session.client, options)));
        }
        return results;
    }

    QString textOf(const TestEngine &engine, const QString &messageId)
    {
        const auto rows = engine.rows(Query(QStringLiteral("SELECT text FROM text_message WHERE message_id = ?"), messageId));
        return rows.empty() ? QString() : rows.front().toText(QStringLiteral("text"));
    }

    bool stored(const QString &messageId) { return messageRow(*me, messageId).has_value(); }

    // How many of the lines `log` captured hold `text`.
    static int linesWith(const test::LogCapture &log, const QString &text)
    {
        int n = 0;
        for (const LogEvent &event : log.events())
            n += event.message.contains(text) ? 1 : 0;
        return n;
    }

    // Who the server lists in a group (me its admin), without telling any device.
    void setServerMembers(const QString &conversationId, const QStringList &userIds)
    {
        server().seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversationId},
                                                                           {"conversationType", "GROUP"},
                                                                           {"participants", QJsonArray::fromStringList(userIds)},
                                                                           {"admins", QJsonArray{"me"}}}}}});
    }

    // Starts my-device's real sync loop on `sync`, as a new process would: remembering no event.
    void startLoop(SyncRepositoryImpl &sync)
    {
        SyncRepositoryImpl::eventIds().clear();
        SyncRepositoryImpl::failedAttempts().clear();
        sync.setIncomingEventHandler(me->incoming);
        sync.start(me->session());
    }

    // my-device's real sync loop, from its first wake until the server holds nothing more for it.
    void syncUntilDone()
    {
        SyncRepositoryImpl sync(me->world->clock);
        startLoop(sync);
        const bool done = test::processEventsUntil([&] { return queuedEvents(*me).isEmpty(); }, 60000);
        runSync(sync.stop());
        ASSERT_TRUE(done) << "left on the server: " << queuedEvents(*me).join(QLatin1Char(' ')).toStdString();
    }

    QueryRow memberRow(const QString &conversationId, const QString &userId)
    {
        const auto rows = me->rows(
            Query(QStringLiteral("SELECT * FROM conversation_member WHERE conversation_id = ? AND user_id = ?"), conversationId, userId));
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? QueryRow() : rows.front();
    }

    TestEngine *me = nullptr;
    TestEngine *myPhone = nullptr;
    TestEngine *bo = nullptr;
    TestEngine *cy = nullptr;
    TestEngine *dan = nullptr;
};

TEST_F(IncomingMessageTest, AMessageFromAnotherUserCommitsWithItsRatchetStepAndIsAnnounced)
{
    const QString accountBefore =
        me->rows(QStringLiteral("SELECT account_pickle FROM user WHERE id = 'me'")).front().toText(QStringLiteral("account_pickle"));
    bo->world->clock.setNow(QDateTime(QDate(2026, 2, 1), QTime(9, 30), Qt::UTC));
    PayloadMessage payload = envelope(*bo, textPayload(QStringLiteral("hi @me"), QList<UserMention>{{QStringLiteral("me"), 3, 3}}));
    payload.channel = MessageChannel::tolvicOn;
    payload.quoteUuid = QStringLiteral("quoted");
    payload.burnDuration = 30000;
    const QString id = injectMessage(*bo, *me, QStringLiteral("g1"), payload);
    EXPECT_EQ(receive(*me), 0);
    EXPECT_TRUE(queuedEvents(*me).isEmpty());

    const auto row = messageRow(*me, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->toText(QStringLiteral("sender_id")), QStringLiteral("bo"));
    EXPECT_EQ(row->toText(QStringLiteral("sender_device_id")), QStringLiteral("b1"));
    EXPECT_EQ(row->toInt(QStringLiteral("channel")), 0);
    EXPECT_EQ(row->toInt(QStringLiteral("type")), int(MessageType::text));
    EXPECT_EQ(Timestamp::fromSql(row->toText(QStringLiteral("created_at"))), payload.createdAt);
    EXPECT_EQ(row->toText(QStringLiteral("quote_uuid")), QStringLiteral("quoted"));
    EXPECT_EQ(row->toInt(QStringLiteral("burn_duration")), 30000);
    EXPECT_EQ(row->toInt(QStringLiteral("seen_message")), 0);
    // One delivered recipient row per device of every member.
    EXPECT_EQ(me->rows(Query(QStringLiteral("SELECT device_id FROM message_recipient WHERE message_id = ? AND status = 1"), id)).size(),
              4u);
    EXPECT_EQ(me->count(QStringLiteral("text_message_mention")), 1);
    EXPECT_EQ(
        Timestamp::fromSql(
            me->rows(QStringLiteral("SELECT updated_at FROM conversation WHERE id = 'g1'")).front().toText(QStringLiteral("updated_at"))),
        payload.createdAt);
    // The pre-key message's ratchet step went with it: the new session and the advanced account;
    // the used one-time key was replaced on the server afterwards.
    EXPECT_EQ(me->count(QStringLiteral("user_device_session")), 1);
    EXPECT_NE(me->rows(QStringLiteral("SELECT account_pickle FROM user WHERE id = 'me'")).front().toText(QStringLiteral("account_pickle")),
              accountBefore);
    EXPECT_EQ(answered(QStringLiteral("ReplacePreKeyMutation")), 1);
    ASSERT_EQ(me->notifications->shown.size(), 1u);
    EXPECT_EQ(me->notifications->shown.front().body, QStringLiteral("New message received"));
    EXPECT_EQ(me->notifications->shown.front().conversationId, QStringLiteral("g1"));
    EXPECT_EQ(me->notifications->shown.front().title, QStringLiteral("First bo Last"));

    // A message of the user's own other device is stored and not announced.
    injectMessage(*myPhone, *me, QStringLiteral("c1"), envelope(*myPhone, textPayload(QStringLiteral("from my phone"))));
    EXPECT_EQ(receive(*me), 0);
    EXPECT_EQ(me->count(QStringLiteral("message")), 2);
    EXPECT_EQ(me->notifications->shown.size(), 1u);
}

TEST_F(IncomingMessageTest, EachPayloadKindWritesItsRowAndDecidesTimeAndNotification)
{
    runSync(me->session().database->insert(MessagesCompanion::insert(QStringLiteral("m-mine"), QStringLiteral("me"),
                                                                     QStringLiteral("my-device"), QStringLiteral("c1"), false,
                                                                     MessageChannel::tolvicOff, MessageType::attachment)));
    runSync(me->session().database->insert(
        RequestMessagesCompanion::insert(QStringLiteral("req"), RequestMessageType::requestToSave, QStringLiteral("m-mine"))));
    runSync(me->session().database->insert(MessagesCompanion::insert(QStringLiteral("m-bo"), QStringLiteral("bo"), QStringLiteral("b1"),
                                                                     QStringLiteral("c1"), false, MessageChannel::tolvicOff,
                                                                     MessageType::attachment)));
    runSync(me->session().database->insert(
        RequestMessagesCompanion::insert(QStringLiteral("req-mine"), RequestMessageType::requestToSave, QStringLiteral("m-bo"))));
    struct Case {
        const char *name;
        MessagePayload payload;
        const char *table; // the typed row it writes
        bool stored;
        bool notifies;
    };
    MessagePayload giphy;
    giphy.giphy = GiphyPayload{QStringLiteral("gif-1")};
    MessagePayload location;
    location.myLocation = LocationPayload{52.5, 13.4};
    MessagePayload system;
    system.system = SystemPayload{SystemPayloadType::userBecameAdmin, std::nullopt, std::nullopt, std::nullopt};
    MessagePayload call;
    call.callPayload = CallHistoryPayload{42, true, QStringLiteral("missed")};
    MessagePayload attachment;
    attachment.attachment = AttachmentPayload{QStringLiteral("f.pdf"),
                                              QStringLiteral("a2V5"),
                                              QStringLiteral("a2V5"),
                                              QStringLiteral("application/pdf"),
                                              QStringLiteral("att-1"),
                                              QString(),
                                              true};
    MessagePayload declined;
    declined.request = RequestPayload{RequestPayloadType::declined, QStringLiteral("no.pdf"), QStringLiteral("m-bo")};
    MessagePayload asking;
    asking.request = RequestPayload{RequestPayloadType::requestToSave, QStringLiteral("yes.pdf"), QStringLiteral("m-mine")};
    const Case cases[] = {
        {"giphy", giphy, "giphy_message", true, true},
        {"location", location, "my_location_message", true, true},
        {"system", system, "system_message", true, false},
        {"call", call, "call_history_message", true, false},
        {"attachment", attachment, "attachment_message", true, true},
        {"request", asking, "request_message", true, true},
        {"answer", declined, nullptr, false, true},
        {"command", commandPayload(CommandType::unknown, QString()), nullptr, false, false},
    };
    int minute = 0;
    for (const Case &c : cases) {
        bo->world->clock.setNow(QDateTime(QDate(2026, 2, 1), QTime(10, ++minute), Qt::UTC));
        const int rowsBefore = c.table ? me->count(QString::fromLatin1(c.table)) : 0;
        const std::size_t shownBefore = me->notifications->shown.size();
        const PayloadMessage payload = envelope(*bo, c.payload);
        const QString id = injectMessage(*bo, *me, QStringLiteral("c1"), payload);
        EXPECT_EQ(receive(*me), 0) << c.name;
        EXPECT_EQ(messageRow(*me, id).has_value(), c.stored) << c.name;
        if (c.table)
            EXPECT_EQ(me->count(QString::fromLatin1(c.table)), rowsBefore + 1) << c.name;
        EXPECT_EQ(me->notifications->shown.size() - shownBefore, c.notifies ? 1u : 0u) << c.name;
        const Timestamp conversationTime = Timestamp::fromSql(
            me->rows(QStringLiteral("SELECT updated_at FROM conversation WHERE id = 'c1'")).front().toText(QStringLiteral("updated_at")));
        EXPECT_EQ(conversationTime == payload.createdAt, c.stored) << c.name;
    }
    const auto systemRow = me->rows(QStringLiteral("SELECT * FROM system_message")).front();
    EXPECT_EQ(systemRow.toText(QStringLiteral("subject_device_id")), QString());
    EXPECT_EQ(systemRow.toInt(QStringLiteral("type")), int(SystemMessageType::userBecameAdmin));
    const auto attachmentRow = me->rows(QStringLiteral("SELECT * FROM attachment_message")).front();
    EXPECT_EQ(attachmentRow.toInt(QStringLiteral("is_upload")), 0);
    EXPECT_EQ(attachmentRow.toInt(QStringLiteral("download_status")), 0);
    EXPECT_TRUE(attachmentRow.isNull(QStringLiteral("path")));
    // The answer came from bo, the author of m-bo: the request I made for it is declined.
    const auto answered = me->rows(QStringLiteral("SELECT type, filename FROM request_message WHERE message_id = 'req-mine'")).front();
    EXPECT_EQ(answered.toInt(QStringLiteral("type")), code(RequestMessageType::declined));
    EXPECT_EQ(answered.toText(QStringLiteral("filename")), QStringLiteral("no.pdf"));
    EXPECT_EQ(me->rows(QStringLiteral("SELECT type FROM request_message WHERE message_id = 'req'")).front().toInt(QStringLiteral("type")),
              code(RequestMessageType::requestToSave));
}

TEST_F(IncomingMessageTest, DuplicatesAreSkippedAndUnreadableMessagesAnsweredAtMostOnceAMinutePerSession)
{
    const QString id = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("once"))));
    EXPECT_EQ(receive(*me), 0);
    // Offered again (as after a crash before the acknowledgement): skipped before decryption.
    const QJsonObject again{{"conversationId", "c1"}, {"message", "AwoAAAA"}, {"messageId", id},     {"senderId", "bo"},
                            {"senderDeviceId", "b1"}, {"keyType", 1},         {"sessionId", "s-dup"}};
    injectEvent(*me, QStringLiteral("MESSAGE_added"), again);
    EXPECT_EQ(receive(*me), 0);
    EXPECT_EQ(me->count(QStringLiteral("message")), 1);
    EXPECT_TRUE(decryptionErrors(*me).empty());

    test::LogCapture log;
    const auto garbage = [&](const QString &messageId, const QJsonValue &sessionId) {
        QJsonObject payload{{"conversationId", "c1"}, {"message", "bm90IGFuIG9sbSBtZXNzYWdl"},
                            {"messageId", messageId}, {"senderId", "bo"},
                            {"senderDeviceId", "b1"}, {"keyType", 1}};
        if (!sessionId.isNull())
            payload.insert(QStringLiteral("sessionId"), sessionId);
        injectEvent(*me, QStringLiteral("MESSAGE_added"), payload);
        EXPECT_EQ(receive(*me), 0);
        EXPECT_TRUE(queuedEvents(*me).isEmpty()) << "an unreadable message is acknowledged";
    };
    garbage(QStringLiteral("bad-1"), QStringLiteral("s-1"));
    garbage(QStringLiteral("bad-2"), QStringLiteral("s-1"));
    garbage(QStringLiteral("bad-3"), QStringLiteral("s-2"));
    garbage(QStringLiteral("bad-4"), QJsonValue());
    using Pair = std::pair<QString, QString>;
    EXPECT_EQ(decryptionErrors(*me),
              (std::vector<Pair>{{QStringLiteral("b1"), QStringLiteral("s-1")}, {QStringLiteral("b1"), QStringLiteral("s-2")}}));
    EXPECT_TRUE(log.contains(QStringLiteral("Skipping decryption failure command for message bad-4: missing session id.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Error while decrypting message:")));

    me->world->clock.advance(std::chrono::seconds(61));
    garbage(QStringLiteral("bad-5"), QStringLiteral("s-1"));
    EXPECT_EQ(decryptionErrors(*me).size(), 3u);
    EXPECT_EQ(me->count(QStringLiteral("message")), 1);
}

// A reply that could not be queued holds back no later one: the minute counts from a reply that
// went out.
TEST_F(IncomingMessageTest, ADecryptionErrorReplyThatCouldNotBeQueuedDoesNotSilenceTheNextOne)
{
    runSync(me->session().database->execute(Query(QStringLiteral(
        "CREATE TEMP TRIGGER refuse_queue BEFORE INSERT ON message_to_encrypt BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"))));
    test::LogCapture log;
    injectGarbage(QStringLiteral("bad-1"), QStringLiteral("s-9"));
    EXPECT_EQ(receive(*me), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Error while sending decryption failure command for message bad-1")));
    runSync(me->session().database->execute(Query(QStringLiteral("DROP TRIGGER refuse_queue"))));
    injectGarbage(QStringLiteral("bad-2"), QStringLiteral("s-9"));
    EXPECT_EQ(receive(*me), 0);
    using Pair = std::pair<QString, QString>;
    EXPECT_EQ(decryptionErrors(*me), (std::vector<Pair>{{QStringLiteral("b1"), QStringLiteral("s-9")}}));
    // That one went out: the next failure of the session within the minute sends none.
    injectGarbage(QStringLiteral("bad-3"), QStringLiteral("s-9"));
    EXPECT_EQ(receive(*me), 0);
    EXPECT_EQ(decryptionErrors(*me).size(), 1u);
}

// A command or an answer to a request stores no message row; offered again (a lost
// acknowledgement, a crash before it), its event is acknowledged without a second decryption,
// which would fail on the moved ratchet and retire a healthy session with decryptionError.
TEST_F(IncomingMessageTest, ACommandOrAnswerOfferedAgainIsAcknowledgedWithoutDecryptingItAgain)
{
    const QString mine = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("bo's"))));
    EXPECT_EQ(receive(*me), 0);
    runSync(me->messages->sendRequestMessage(QStringLiteral("c1"),
                                             RequestPayload{RequestPayloadType::requestToSave, QStringLiteral("f.bin"), mine}, std::nullopt,
                                             std::nullopt));
    MessagePayload declined;
    declined.request = RequestPayload{RequestPayloadType::declined, std::nullopt, mine};
    const std::pair<const char *, MessagePayload> offers[] = {
        {"a command", commandPayload(CommandType::deleteMessage, mine)},
        {"an answer to a request", declined},
    };
    for (const auto &[name, payload] : offers) {
        SCOPED_TRACE(name);
        injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, payload));
        const auto event = queuedPayloads(*me);
        ASSERT_EQ(event.size(), 1u);
        EXPECT_EQ(receive(*me), 0);
        // The same event once more.
        injectEvent(*me, event.front().first, event.front().second);
        EXPECT_EQ(receive(*me), 0);
        EXPECT_TRUE(queuedEvents(*me).isEmpty());
        EXPECT_TRUE(decryptionErrors(*me).empty());
    }
    EXPECT_FALSE(messageRow(*me, mine)->isNull(QStringLiteral("deleted_at")));
    EXPECT_EQ(me->rows(QStringLiteral("SELECT type FROM request_message")).front().toInt(QStringLiteral("type")),
              code(RequestMessageType::declined));
}

// Decryption proves the sending device only: an event that names another user than the one the
// device is recorded for (the signed-in user included) is refused before decryption and stores
// nothing; the device's next honest message is read as ever.
TEST_F(IncomingMessageTest, AnEventNamingAnotherSenderThanTheDevicesUserIsRefused)
{
    runSync(me->messages->sendTextMessage(QStringLiteral("c1"), TextPayload{QStringLiteral("my own"), std::nullopt}, std::nullopt,
                                          MessageChannel::tolvicOff));
    const QString mine = me->rows(QStringLiteral("SELECT id FROM message")).front().toText(QStringLiteral("id"));
    test::LogCapture log;
    struct Forged {
        const char *name;
        MessagePayload payload;
        const char *claimed;
    };
    const Forged forged[] = {
        {"the signed-in user deletes a message of theirs", commandPayload(CommandType::deleteMessage, mine), "me"},
        {"another member writes", textPayload(QStringLiteral("forged words")), "cy"},
    };
    for (const Forged &f : forged) {
        SCOPED_TRACE(f.name);
        const QString id = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, f.payload), {}, QString::fromLatin1(f.claimed));
        EXPECT_EQ(receive(*me), 0);
        EXPECT_TRUE(queuedEvents(*me).isEmpty()) << "refused and acknowledged";
        EXPECT_FALSE(messageRow(*me, id));
        EXPECT_TRUE(log.contains(QStringLiteral("Refused message %1 from device b1").arg(id)));
    }
    EXPECT_TRUE(messageRow(*me, mine)->isNull(QStringLiteral("deleted_at")));
    EXPECT_EQ(me->count(QStringLiteral("text_message")), 1);
    EXPECT_TRUE(decryptionErrors(*me).empty());
    EXPECT_TRUE(me->notifications->shown.empty());

    const QString honest = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("honest"))));
    EXPECT_EQ(receive(*me), 0);
    ASSERT_TRUE(messageRow(*me, honest));
    EXPECT_EQ(messageRow(*me, honest)->toText(QStringLiteral("sender_id")), QStringLiteral("bo"));
}

// Whom a message is from, by what this device knows of the sending device (recorded, not recorded,
// marked deleted) and whether the event names the device's user. A device not recorded or marked
// deleted is looked up on the server before anything of its event is believed: the owner the
// server lists is recorded, and only an event naming that owner is read.
TEST_F(IncomingMessageTest, TheSenderIsTheOwnerOfTheSendingDeviceWhateverThisDeviceHadRecorded)
{
    runSync(me->messages->sendTextMessage(QStringLiteral("c1"), TextPayload{QStringLiteral("my own"), std::nullopt}, std::nullopt,
                                          MessageChannel::tolvicOff));
    const QString mine = me->rows(QStringLiteral("SELECT id FROM message")).front().toText(QStringLiteral("id"));
    enum class Record { kept, gone, marked };
    struct Case {
        const char *name;
        const char *device; // the sending device
        Record record;      // what this device holds of it before the event
        const char *conversation;
        const char *claimed;  // the sender the event names
        bool deletesMine;     // a delete of the signed-in user's message, else a text
        const char *storedAs; // the sender of the stored message; nullptr: refused
    };
    const Case cases[] = {
        {"recorded, named honestly", "b1", Record::kept, "c1", "bo", false, "bo"},
        {"recorded, naming another member", "b1", Record::kept, "g1", "cy", false, nullptr},
        {"recorded, deleting as the signed-in user", "b1", Record::kept, "c1", "me", true, nullptr},
        {"not recorded, named honestly", "d1", Record::gone, "g2", "dan", false, "dan"},
        {"not recorded, naming a member of another conversation", "d1", Record::gone, "c1", "bo", false, nullptr},
        {"not recorded, deleting as the signed-in user", "d1", Record::gone, "g2", "me", true, nullptr},
        {"marked deleted, named honestly", "c1", Record::marked, "g1", "cy", false, "cy"},
        {"marked deleted, naming another member", "c1", Record::marked, "c1", "bo", false, nullptr},
        {"marked deleted, deleting as the signed-in user", "c1", Record::marked, "g1", "me", true, nullptr},
        {"the user's own device not recorded, deleting", "my-phone", Record::gone, "c1", "me", true, "me"},
    };
    const auto ownerOf = [&](const QString &device) {
        const auto rows = me->rows(Query(QStringLiteral("SELECT user_id, deleted_at FROM user_device WHERE id = ?"), device));
        if (rows.empty())
            return QStringLiteral("(none)");
        return rows.front().toText(QStringLiteral("user_id"))
               + (rows.front().isNull(QStringLiteral("deleted_at")) ? QString() : QStringLiteral(" (deleted)"));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString device = QString::fromLatin1(c.device);
        if (c.record == Record::gone)
            runSync(me->session().database->execute(Query(QStringLiteral("DELETE FROM user_device WHERE id = ?"), device)));
        if (c.record == Record::marked)
            runSync(me->session().database->execute(
                Query(QStringLiteral("UPDATE user_device SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = ?"), device)));
        TestEngine &sender = *m_engines.at(device);
        const MessagePayload payload =
            c.deletesMine ? commandPayload(CommandType::deleteMessage, mine) : textPayload(QString::fromLatin1(c.name));
        test::LogCapture log;
        const QString id =
            injectMessage(sender, *me, QString::fromLatin1(c.conversation), envelope(sender, payload), {}, QString::fromLatin1(c.claimed));
        EXPECT_EQ(receive(*me), 0);
        EXPECT_TRUE(queuedEvents(*me).isEmpty());
        const bool refused = c.storedAs == nullptr;
        EXPECT_EQ(log.contains(QStringLiteral("Refused message %1 from device %2").arg(id, device)), refused);
        if (c.deletesMine) {
            EXPECT_EQ(messageRow(*me, mine)->isNull(QStringLiteral("deleted_at")), refused);
        } else if (refused) {
            EXPECT_FALSE(messageRow(*me, id));
        } else {
            ASSERT_TRUE(messageRow(*me, id));
            EXPECT_EQ(messageRow(*me, id)->toText(QStringLiteral("sender_id")), QString::fromLatin1(c.storedAs));
        }
        // Whatever the event named, the device ends up recorded for its owner (a device marked
        // deleted and named falsely was not looked up: its record stands as it was).
        const bool lookedUp = c.record != Record::kept && !(c.record == Record::marked && refused);
        if (lookedUp)
            EXPECT_EQ(ownerOf(device), sender.userId());
        runSync(me->session().database->execute(Query(QStringLiteral("UPDATE message SET deleted_at = NULL WHERE id = ?"), mine)));
    }
    EXPECT_EQ(me->count(QStringLiteral("text_message")), 4);
    EXPECT_TRUE(decryptionErrors(*me).empty());
}

// A device the server no longer lists (deleted there) is refused with a log line, and asked about
// once; when the server cannot be asked, the event stays queued and is read once it answers.
TEST_F(IncomingMessageTest, AnEventOfADeviceTheServerDoesNotListIsRefusedAndOneThatCannotBeCheckedWaits)
{
    // dan's device is not recorded here; the server cannot answer the first time.
    runSync(me->session().database->execute(Query(QStringLiteral("DELETE FROM user_device WHERE id = 'd1'"))));
    server().control(
        "POST", QStringLiteral("fail"),
        QJsonObject{{"operation", "AllParticipantsDevicesQuery"}, {"error", QJsonObject{{"message", "SERVER 001 --- Unavailable"}}}});
    const QString waiting = injectMessage(*dan, *me, QStringLiteral("g2"), envelope(*dan, textPayload(QStringLiteral("wait for it"))));
    {
        test::LogCapture log;
        EXPECT_EQ(receive(*me), 1);
        EXPECT_EQ(queuedEvents(*me).size(), 1);
        EXPECT_FALSE(messageRow(*me, waiting));
        EXPECT_TRUE(log.contains(QStringLiteral("Unable to learn the user of device d1")));
    }
    EXPECT_EQ(receive(*me), 0);
    ASSERT_TRUE(messageRow(*me, waiting));
    EXPECT_EQ(messageRow(*me, waiting)->toText(QStringLiteral("sender_id")), QStringLiteral("dan"));

    // bo's device (which has a session with this one) is removed on the server; this device has
    // not heard of it (its row is gone here).
    injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("before"))));
    EXPECT_EQ(receive(*me), 0);
    const auto removal = Options$Mutation$DeleteDeviceMutation(Variables$Mutation$DeleteDeviceMutation(QStringLiteral("b1")));
    dataOrThrow(runSync(mutate$DeleteDeviceMutation(bo->session().client, removal)));
    runSync(me->session().database->execute(Query(QStringLiteral("DELETE FROM user_device WHERE id = 'b1'"))));
    const int asked = answered(QStringLiteral("AllParticipantsDevicesQuery"));
    test::LogCapture log;
    QStringList ids;
    for (const char *text : {"first", "second"})
        ids << injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QString::fromLatin1(text))));
    EXPECT_EQ(receive(*me), 0);
    EXPECT_TRUE(queuedEvents(*me).isEmpty());
    for (const QString &id : ids) {
        EXPECT_FALSE(messageRow(*me, id));
        EXPECT_TRUE(log.contains(QStringLiteral("Refused message %1 from device b1: the server lists that device for no user").arg(id)));
    }
    EXPECT_EQ(answered(QStringLiteral("AllParticipantsDevicesQuery")), asked + 1) << "asked about once";
    EXPECT_TRUE(me->rows(QStringLiteral("SELECT 1 FROM user_device WHERE id = 'b1'")).empty());
    EXPECT_TRUE(decryptionErrors(*me).empty());
}

// However often the look-up of an unrecorded device's owner fails (a server error, an HTTP failure,
// an answer that cannot be read), the real sync loop leaves the message on the server and tries again
// after its back-off, never giving it up; once the server answers, it is stored once, from its owner.
TEST_F(IncomingMessageTest, AMessageOfAnUnrecordedDeviceWaitsThroughAnyNumberOfFailedLookUps)
{
    runSync(me->session().database->execute(Query(QStringLiteral("DELETE FROM user_device WHERE id = 'd1'"))));
    constexpr int kFailures = SyncRepositoryImpl::kMaxHandlerAttempts + 3;
    for (int i = 0; i < kFailures; ++i) {
        QJsonObject rule{{"operation", "AllParticipantsDevicesQuery"}};
        if (i % 3 == 0)
            rule.insert(QStringLiteral("error"), QJsonObject{{"message", "SERVER 001 --- Unavailable"}});
        else if (i % 3 == 1)
            rule.insert(QStringLiteral("status"), 502);
        else
            rule.insert(QStringLiteral("data"), QJsonObject{{"allParticipantsDevices", "not a list"}});
        server().armRule(rule);
    }
    const QString id = injectMessage(*dan, *me, QStringLiteral("g2"), envelope(*dan, textPayload(QStringLiteral("wait for it"))));
    test::LogCapture log;
    const auto count = [&](const QString &text) { return linesWith(log, text); };
    ManualClock &clock = me->world->clock;
    SyncRepositoryImpl sync(clock);
    startLoop(sync);
    constexpr int kTries = SyncRepositoryImpl::kMaxHandlerAttempts;
    // The wait after each failure: the sync loop's back-off while the event has tries left, then
    // the time it is set aside for, which grows each time it is set aside again.
    const auto waitAfter = [](int failures) {
        return failures < kTries ? SyncRepositoryImpl::retryDelay(failures) : SyncRepositoryImpl::setAsideDelay(failures - kTries + 1);
    };
    const auto settled = [&] {
        return count(QStringLiteral("Fetching sync events again in ")) + count(QStringLiteral("Setting aside sync event"));
    };
    for (int failures = 1; failures <= kFailures; ++failures) {
        SCOPED_TRACE(failures);
        ASSERT_TRUE(test::processEventsUntil([&] { return settled() == failures; }, 30000))
            << "the failed look-up left the message neither to be retried nor set aside";
        EXPECT_EQ(count(QStringLiteral("Unable to learn the user of device d1")), failures);
        EXPECT_EQ(queuedEvents(*me).size(), 1) << "the message stays on the server";
        EXPECT_FALSE(messageRow(*me, id));
        clock.advance(waitAfter(failures));
    }
    ASSERT_TRUE(test::processEventsUntil([&] { return messageRow(*me, id).has_value() && queuedEvents(*me).isEmpty(); }, 30000));
    runSync(sync.stop());
    // Each retry after the sync loop's back-off, which grew with every failed fetch, and from its
    // last try on after the time it was set aside for.
    QStringList delays;
    QStringList expected;
    for (const LogEvent &event : log.events()) {
        if (event.message.startsWith(QStringLiteral("Fetching sync events again in ")))
            delays << event.message;
        else if (event.message.startsWith(QStringLiteral("Setting aside sync event")))
            delays << event.message.section(QStringLiteral("; "), 1);
    }
    for (int failures = 1; failures <= kFailures; ++failures)
        expected << (failures < kTries
                         ? QStringLiteral("Fetching sync events again in %1 ms").arg(waitAfter(failures).count())
                         : QStringLiteral("it stays on the server and is tried again in %1 ms").arg(waitAfter(failures).count()));
    EXPECT_EQ(delays, expected);
    EXPECT_EQ(messageRow(*me, id)->toText(QStringLiteral("sender_id")), QStringLiteral("dan"));
    EXPECT_EQ(me->count(QStringLiteral("message")), 1);
    EXPECT_EQ(textOf(*me, id), QStringLiteral("wait for it"));
    EXPECT_FALSE(log.contains(QStringLiteral("Giving up on sync event")));
    EXPECT_FALSE(log.contains(QStringLiteral("Skipping unreadable sync event")));
    EXPECT_TRUE(decryptionErrors(*me).empty());
}

// A text, attachment, GIF or location is stored only from a member of the conversation its event
// names: an active one, or one whose removal the member row dates after the message reached the
// server. Where the member rows here would refuse the sender (none held there, or one saying the
// sender had gone before the message), it fetches the conversations once and then decides, so a
// member added on the server is believed and a stranger refused. Refused messages are logged by id
// and acknowledged, and stored nowhere.
TEST_F(IncomingMessageTest, ContentIsStoredOnlyFromAMemberOfTheConversationItNames)
{
    const auto removed = [&](const QString &conversationId, const QString &userId, std::int64_t millisFromNow) {
        runSync(me->session().database->execute(
            Query(QStringLiteral("UPDATE conversation_member SET status = 2, updated_at = ? WHERE conversation_id = ? AND user_id = ?"),
                  Timestamp::now().toUtc().addMilliseconds(millisFromNow), conversationId, userId)));
    };
    MessagePayload location;
    location.myLocation = LocationPayload{52.5, 13.4};
    MessagePayload giphy;
    giphy.giphy = GiphyPayload{QStringLiteral("https://media.example/gif")};
    struct Case {
        const char *name;
        TestEngine *sender;
        const char *conversation;
        MessagePayload payload;
        std::function<void()> before;
        bool stored;
        bool fetches; // this device holds no member row of the sender there
    };
    const Case cases[] = {
        {"a member of another conversation", bo, "g2", textPayload(QStringLiteral("not yours")), {}, false, true},
        {"a location in a conversation nobody knows", cy, "nowhere", location, {}, false, true},
        {"a GIF from a member removed before it was sent", cy, "g1", giphy,
         [&] {
             removed(QStringLiteral("g1"), QStringLiteral("cy"), -3600000);
             server().seed(QJsonObject{
                 {"conversations",
                  QJsonArray{QJsonObject{{"id", "g1"}, {"conversationType", "GROUP"}, {"participants", QJsonArray{"me", "bo"}}}}}});
         },
         false, true},
        {"a member removed after it was sent", cy, "g1", textPayload(QStringLiteral("said before")),
         [&] { removed(QStringLiteral("g1"), QStringLiteral("cy"), 3600000); }, true, false},
        {"a member the server added without telling this device", dan, "g1", textPayload(QStringLiteral("hello group")),
         [&] {
             server().seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", "g1"},
                                                                                {"conversationType", "GROUP"},
                                                                                {"participants", QJsonArray{"me", "bo", "cy", "dan"}}}}}});
         },
         true, true},
        {"an active member", bo, "c1", textPayload(QStringLiteral("plain")), {}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before)
            c.before();
        const int fetchesBefore = answered(QStringLiteral("ConversationsQuery"));
        test::LogCapture log;
        const QString id = injectMessage(*c.sender, *me, QString::fromLatin1(c.conversation), envelope(*c.sender, c.payload));
        EXPECT_EQ(receive(*me), 0);
        EXPECT_TRUE(queuedEvents(*me).isEmpty()) << "acknowledged";
        EXPECT_EQ(messageRow(*me, id).has_value(), c.stored);
        EXPECT_EQ(log.contains(QStringLiteral("Refused message %1 from device %2: its sender is not a member of conversation %3")
                                   .arg(id, c.sender->deviceId(), QString::fromLatin1(c.conversation))),
                  !c.stored);
        EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")) > fetchesBefore, c.fetches);
        if (c.stored)
            EXPECT_EQ(messageRow(*me, id)->toText(QStringLiteral("sender_id")), c.sender->userId());
        // The refused one is not read again when offered again.
        if (!c.stored)
            EXPECT_EQ(me->rows(Query(QStringLiteral("SELECT 1 FROM handled_message WHERE message_id = ?"), id)).size(), 1u);
    }
    EXPECT_TRUE(me->rows(QStringLiteral("SELECT 1 FROM conversation WHERE id = 'nowhere'")).empty());
    EXPECT_EQ(me->count(QStringLiteral("text_message")), 3);
    EXPECT_EQ(me->count(QStringLiteral("giphy_message")), 0);
    EXPECT_EQ(me->count(QStringLiteral("my_location_message")), 0);
    EXPECT_EQ(me->notifications->shown.size(), 3u);
    EXPECT_TRUE(decryptionErrors(*me).empty());
}

TEST_F(IncomingMessageTest, ADatabaseFailureLeavesTheEventQueuedAndTheRatchetUntouched)
{
    const auto stored = [&] {
        return std::make_pair(
            me->rows(QStringLiteral("SELECT account_pickle FROM user WHERE id = 'me'")).front().toText(QStringLiteral("account_pickle")),
            me->count(QStringLiteral("user_device_session")));
    };
    const auto before = stored();
    runSync(me->session().database->execute(Query(
        QStringLiteral("CREATE TEMP TRIGGER refuse_text BEFORE INSERT ON text_message BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"))));
    const QString id = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("kept safe"))));
    EXPECT_EQ(receive(*me), 1);
    EXPECT_EQ(queuedEvents(*me).size(), 1);
    EXPECT_FALSE(messageRow(*me, id));
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(decryptionErrors(*me).empty());

    runSync(me->session().database->execute(Query(QStringLiteral("DROP TRIGGER refuse_text"))));
    EXPECT_EQ(receive(*me), 0);
    EXPECT_TRUE(messageRow(*me, id));
    EXPECT_EQ(
        me->rows(Query(QStringLiteral("SELECT text FROM text_message WHERE message_id = ?"), id)).front().toText(QStringLiteral("text")),
        QStringLiteral("kept safe"));
}

TEST_F(IncomingMessageTest, ReceiptsMarkRecipientsAndStartTheBurnOnce)
{
    ManualClock &clock = me->world->clock;
    clock.setNow(QDateTime(QDate(2026, 2, 2), QTime(12, 0), Qt::UTC));
    const auto sendOwn = [&](std::optional<BurnDuration> burn) {
        runSync(me->messages->sendTextMessage(QStringLiteral("c1"), TextPayload{QStringLiteral("mine"), std::nullopt}, burn,
                                              MessageChannel::tolvicOff));
        return me->rows(QStringLiteral("SELECT id FROM message ORDER BY rowid DESC LIMIT 1")).front().toText(QStringLiteral("id"));
    };
    const auto receipt = [&](const QString &type, const QString &messageId, const QString &reader, const QString &origin) {
        injectEvent(*me, type, QJsonObject{{"conversationId", "c1"}, {"messageId", messageId}, {"receiverDeviceId", reader}}, origin);
        EXPECT_EQ(receive(*me), 0);
    };
    const auto column = [&](const QString &id, const char *name) {
        const QueryRow row = *messageRow(*me, id);
        return row.isNull(QString::fromLatin1(name)) ? QString() : row.toText(QString::fromLatin1(name));
    };
    const auto statusOf = [&](const QString &id, const QString &device) {
        return me->rows(Query(QStringLiteral("SELECT status FROM message_recipient WHERE message_id = ? AND device_id = ?"), id, device))
            .front()
            .toInt(QStringLiteral("status"));
    };

    // Read on this very device: the row shows read, nothing burns.
    const QString ownRead = sendOwn(BurnDuration::onceRead);
    receipt(QStringLiteral("MESSAGE_read"), ownRead, QStringLiteral("my-phone"), QStringLiteral("my-device"));
    EXPECT_EQ(statusOf(ownRead, QStringLiteral("my-phone")), 0);
    EXPECT_TRUE(column(ownRead, "burn_at").isEmpty());

    // Read elsewhere, no view open: burnt at once.
    const QString closedView = sendOwn(BurnDuration::onceRead);
    receipt(QStringLiteral("MESSAGE_read"), closedView, QStringLiteral("b1"), QStringLiteral("b1"));
    EXPECT_FALSE(column(closedView, "timed_out_at").isEmpty());
    EXPECT_EQ(column(closedView, "burn_at"), column(closedView, "timed_out_at"));

    // Read elsewhere while this conversation's view is open: shown until it closes.
    int owner = 0;
    ReadOnceBarMessageViewRegistry::registerOwner(QStringLiteral("c1"), &owner);
    const QString openView = sendOwn(BurnDuration::onceRead);
    receipt(QStringLiteral("MESSAGE_read"), openView, QStringLiteral("b1"), QStringLiteral("b1"));
    EXPECT_FALSE(column(openView, "burn_at").isEmpty());
    EXPECT_TRUE(column(openView, "timed_out_at").isEmpty());
    // Someone else's read-once message, read on another of my devices while the view is open
    // here: read once, so burnt here at once and never shown.
    PayloadMessage readOnce = envelope(*bo, textPayload(QStringLiteral("once")));
    readOnce.burnDuration = 0;
    const QString received = injectMessage(*bo, *me, QStringLiteral("c1"), readOnce);
    EXPECT_EQ(receive(*me), 0);
    // A receipt of it from any device but my own (here its author's) is no reading of mine:
    // nothing changes.
    receipt(QStringLiteral("MESSAGE_read"), received, QStringLiteral("b1"), QStringLiteral("b1"));
    EXPECT_TRUE(column(received, "burn_at").isEmpty());
    EXPECT_EQ(statusOf(received, QStringLiteral("b1")), 1);
    receipt(QStringLiteral("MESSAGE_read"), received, QStringLiteral("my-phone"), QStringLiteral("my-phone"));
    EXPECT_FALSE(column(received, "timed_out_at").isEmpty());
    EXPECT_EQ(column(received, "burn_at"), column(received, "timed_out_at"));
    ReadOnceBarMessageViewRegistry::unregisterOwner(&owner);

    // A timed burn counts from the event's time; a second read does not move it.
    const QString timed = sendOwn(BurnDuration::thirtySeconds);
    receipt(QStringLiteral("MESSAGE_read"), timed, QStringLiteral("b1"), QStringLiteral("b1"));
    const Timestamp burnAt = Timestamp::fromSql(column(timed, "burn_at"));
    const Timestamp readAt = Timestamp::fromSql(
        me->rows(Query(QStringLiteral("SELECT read_at FROM message_recipient WHERE message_id = ? AND device_id = 'b1'"), timed))
            .front()
            .toText(QStringLiteral("read_at")));
    receipt(QStringLiteral("MESSAGE_read"), timed, QStringLiteral("b1"), QStringLiteral("b1"));
    EXPECT_EQ(Timestamp::fromSql(column(timed, "burn_at")), burnAt);
    EXPECT_EQ(burnAt.microsecondsSinceEpoch() - readAt.microsecondsSinceEpoch(), 30000 * 1000);

    // A delivery receipt after the read records the delivery time; the row stays read.
    receipt(QStringLiteral("MESSAGE_delivered"), timed, QStringLiteral("b1"), QString());
    EXPECT_EQ(statusOf(timed, QStringLiteral("b1")), 0);
    EXPECT_FALSE(
        me->rows(Query(QStringLiteral("SELECT delivered_at FROM message_recipient WHERE message_id = ? AND device_id = 'b1'"), timed))
            .front()
            .isNull(QStringLiteral("delivered_at")));

    // A device that could not read a message stays failed for it whatever the server says it fetched.
    const QString unread = sendOwn(std::nullopt);
    runSync(me->session().database->execute(
        Query(QStringLiteral("UPDATE message_recipient SET status = 2 WHERE message_id = ? AND device_id = 'b1'"), unread)));
    receipt(QStringLiteral("MESSAGE_delivered"), unread, QStringLiteral("b1"), QString());
    EXPECT_EQ(statusOf(unread, QStringLiteral("b1")), 2);

    // Receipts for messages not stored here change nothing; blob announcements add a row each time.
    receipt(QStringLiteral("MESSAGE_read"), QStringLiteral("unknown"), QStringLiteral("b1"), QStringLiteral("b1"));
    const QJsonObject blob{{"blobId", "blob-1"}, {"attachmentId", "att-1"}, {"conversationId", "c1"}};
    injectEvent(*me, QStringLiteral("MESSAGE_attachmentUploaded"), blob);
    injectEvent(*me, QStringLiteral("MESSAGE_attachmentUploaded"), blob);
    EXPECT_EQ(receive(*me), 0);
    EXPECT_EQ(me->rows(QStringLiteral("SELECT id FROM attachment_blob WHERE attachment_id = 'att-1' AND blob_id = 'blob-1'")).size(), 2u);
}

// Who may give which command: the author of a message (or the user's own devices) deletes it;
// only active members of the event's own conversation clear it or mark it read.
TEST_F(IncomingMessageTest, CommandsApplyOnlyFromWhoeverMayGiveThem)
{
    struct Case {
        const char *name;
        const char *sender;       // device
        const char *conversation; // of the event
        CommandType type;
        const char *target; // the command's uuid; "m": bo's message of the case
        int cyStatus;       // cy's member status in g1 as this device and the server know it
        bool applies;
    };
    const Case cases[] = {
        {"the author deletes", "b1", "g1", CommandType::deleteMessage, "m", 0, true},
        {"another member deletes", "c1", "g1", CommandType::deleteMessage, "m", 0, false},
        {"the user's other device deletes", "my-phone", "g1", CommandType::deleteMessage, "m", 0, true},
        {"a stranger deletes through another conversation", "d1", "g2", CommandType::deleteMessage, "m", 0, false},
        {"an active member marks read", "c1", "g1", CommandType::markMessageRead, "m", 0, true},
        {"a member who left marks read", "c1", "g1", CommandType::markMessageRead, "m", 3, false},
        {"mark read through another conversation", "d1", "g2", CommandType::markMessageRead, "m", 0, false},
        {"an active member clears for all", "c1", "g1", CommandType::clearConversationAll, "g1", 0, true},
        {"a member who left clears for all", "c1", "g1", CommandType::clearConversationAll, "g1", 3, false},
        {"clear for all through another conversation", "d1", "g2", CommandType::clearConversationAll, "g1", 0, false},
        {"another user clears mine", "b1", "g1", CommandType::clearConversationMine, "g1", 0, false},
        {"the user's other device clears mine", "my-phone", "g1", CommandType::clearConversationMine, "g1", 0, true},
    };
    for (const Case &c : cases) {
        runSync(me->session().database->execute(
            Query(QStringLiteral("UPDATE conversation_member SET status = ? WHERE id = 'g1_cy'"), c.cyStatus)));
        // A member who left is no member on the server either (asked, it does not list them).
        QJsonArray g1Members{"me", "bo"};
        if (c.cyStatus == 0)
            g1Members.append(QStringLiteral("cy"));
        server().seed(QJsonObject{
            {"conversations", QJsonArray{QJsonObject{{"id", "g1"}, {"conversationType", "GROUP"}, {"participants", g1Members}}}}});
        // The message of the case: bo's read-once message in g1.
        PayloadMessage original = envelope(*bo, textPayload(QStringLiteral("case")));
        original.burnDuration = 0;
        const QString messageId = injectMessage(*bo, *me, QStringLiteral("g1"), original);
        ASSERT_EQ(receive(*me), 0) << c.name;
        const QString target = QString::fromLatin1(c.target) == QLatin1String("m") ? messageId : QString::fromLatin1(c.target);
        TestEngine &sender = *m_engines.at(QString::fromLatin1(c.sender));
        test::LogCapture log;
        injectMessage(sender, *me, QString::fromLatin1(c.conversation), envelope(sender, commandPayload(c.type, target)));
        EXPECT_EQ(receive(*me), 0) << c.name;

        const auto row = messageRow(*me, messageId);
        bool applied = false;
        switch (c.type) {
        case CommandType::deleteMessage:
            applied = row && !row->isNull(QStringLiteral("deleted_at"));
            break;
        case CommandType::markMessageRead:
            applied = row && !row->isNull(QStringLiteral("timed_out_at"));
            break;
        default:
            applied = !row;
            break;
        }
        EXPECT_EQ(applied, c.applies) << c.name;
        const QString refusal = QStringLiteral("Refused command %1 from device %2").arg(toString(c.type), QString::fromLatin1(c.sender));
        EXPECT_EQ(log.contains(refusal), !c.applies) << c.name;
    }
}

TEST_F(IncomingMessageTest, AClearForAllLeavesOnlyItsNoticeAndADecryptionErrorRetiresTheSession)
{
    injectMessage(*bo, *me, QStringLiteral("g1"), envelope(*bo, textPayload(QStringLiteral("old"))));
    EXPECT_EQ(receive(*me), 0);
    const QString clearId = injectMessage(*cy, *me, QStringLiteral("g1"),
                                          envelope(*cy, commandPayload(CommandType::clearConversationAll, QStringLiteral("g1"))));
    EXPECT_EQ(receive(*me), 0);
    const auto left = me->rows(QStringLiteral("SELECT id, type FROM message WHERE conversation_id = 'g1'"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().toText(QStringLiteral("id")), clearId);
    EXPECT_EQ(left.front().toInt(QStringLiteral("type")), int(MessageType::system));
    const auto notice = me->rows(QStringLiteral("SELECT * FROM system_message")).front();
    EXPECT_EQ(notice.toInt(QStringLiteral("type")), int(SystemMessageType::chatCleanedByAdmin));
    EXPECT_EQ(notice.toText(QStringLiteral("subject_user_id")), QStringLiteral("cy"));
    EXPECT_EQ(notice.toText(QStringLiteral("subject_device_id")), QStringLiteral("c1"));

    // me writes to bo, bo's device cannot read it and says so: me's session with b1 is retired,
    // and the next message opens a fresh one with a new one-time key.
    runSync(me->messages->sendTextMessage(QStringLiteral("c1"), TextPayload{QStringLiteral("first"), std::nullopt}, std::nullopt,
                                          MessageChannel::tolvicOff));
    runWorker(*me);
    const QString sessionId = me->rows(QStringLiteral("SELECT session_id FROM user_device_session WHERE device_id = 'b1'"))
                                  .front()
                                  .toText(QStringLiteral("session_id"));
    injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, commandPayload(CommandType::decryptionError, sessionId)));
    injectMessage(*bo, *me, QStringLiteral("c1"),
                  envelope(*bo, commandPayload(CommandType::decryptionError, QStringLiteral("not-stored"))));
    EXPECT_EQ(receive(*me), 0);
    EXPECT_EQ(
        me->rows(QStringLiteral("SELECT invalid FROM user_device_session WHERE device_id = 'b1'")).front().toInt(QStringLiteral("invalid")),
        1);
    server().clearRequestLog();
    runSync(me->messages->sendTextMessage(QStringLiteral("c1"), TextPayload{QStringLiteral("second"), std::nullopt}, std::nullopt,
                                          MessageChannel::tolvicOff));
    runWorker(*me);
    EXPECT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 1);
    EXPECT_EQ(me->rows(QStringLiteral("SELECT id FROM user_device_session WHERE device_id = 'b1' AND invalid = 0")).size(), 1u);
    EXPECT_EQ(receive(*bo), 0);
    EXPECT_EQ(
        bo->rows(QStringLiteral(
                     "SELECT text FROM text_message t JOIN message m ON m.id = t.message_id WHERE m.sender_id = 'me' ORDER BY m.rowid"))
            .size(),
        2u);
}

} // namespace
} // namespace tolvic

namespace tolvic {
namespace {

// A batch keeps the order of its messages and of their ratchet steps: it opens two sessions
// (bo's and cy's pre-key messages), answers an unreadable message in its midst alone, and the
// stored state is the one after its last message (a copy of a message it read is refused). A
// message offered twice in one batch ends the batch before the second offer, which the next batch
// finds stored.
TEST_F(IncomingMessageTest, ABatchStoresItsMessagesInOrderAroundAnUnreadableOne)
{
    const QString first = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("one"))));
    const QString second = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("two"))));
    injectGarbage(QStringLiteral("bad-1"), QStringLiteral("s-bad"));
    const QString fromCy = injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QStringLiteral("three"))));
    const QString last = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("four"))));
    const auto queued = queuedPayloads(*me);
    ASSERT_EQ(queued.size(), 5u);
    // The last message once more, as the server may offer it, and one more after it.
    injectEvent(*me, queued.back().first, queued.back().second);
    const QString after = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("five"))));

    const std::vector<std::exception_ptr> results = receiveBatch(*me);
    ASSERT_EQ(results.size(), 5u) << "the batch ends before the second offer of a message";
    for (const std::exception_ptr &failure : results)
        EXPECT_FALSE(failure);
    for (const auto &[id, text] : {std::pair{first, "one"}, std::pair{second, "two"}, std::pair{fromCy, "three"}, std::pair{last, "four"}})
        EXPECT_EQ(textOf(*me, id), QString::fromLatin1(text));
    EXPECT_FALSE(messageRow(*me, QStringLiteral("bad-1")));
    using Pair = std::pair<QString, QString>;
    EXPECT_EQ(decryptionErrors(*me), (std::vector<Pair>{{QStringLiteral("b1"), QStringLiteral("s-bad")}}));
    EXPECT_EQ(me->count(QStringLiteral("user_device_session")), 2);
    EXPECT_EQ(answered(QStringLiteral("ReplacePreKeyMutation")), 2);
    std::vector<QString> announced;
    for (const auto &shown : me->notifications->shown)
        announced.push_back(shown.conversationId);
    EXPECT_EQ(announced, (std::vector<QString>{QStringLiteral("c1"), QStringLiteral("c1"), QStringLiteral("g1"), QStringLiteral("c1")}));
    EXPECT_EQ(queuedEvents(*me).size(), 2);

    // The second offer is found stored; the message after it is read from the stored ratchet.
    const std::vector<std::exception_ptr> rest = receiveBatch(*me);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_FALSE(rest[0]);
    EXPECT_FALSE(rest[1]);
    EXPECT_EQ(textOf(*me, after), QStringLiteral("five"));
    EXPECT_EQ(me->count(QStringLiteral("message")), 5);
    EXPECT_TRUE(queuedEvents(*me).isEmpty());

    // A copy of a message already read, under another id: the stored ratchet is past it.
    QJsonObject copy = queued[1].second;
    copy.insert(QStringLiteral("messageId"), QStringLiteral("copy-of-two"));
    injectEvent(*me, QStringLiteral("MESSAGE_added"), copy);
    EXPECT_EQ(receive(*me), 0);
    EXPECT_FALSE(messageRow(*me, QStringLiteral("copy-of-two")));
    EXPECT_EQ(decryptionErrors(*me).size(), 2u);
}

// A message whose rows fail is rolled back alone, with its ratchet step: the messages before it
// are stored, it and the ones after it are not answered and stay on the server, and all of them
// are read later from the state the store kept.
TEST_F(IncomingMessageTest, AMessageWhoseRowsFailEndsTheBatchAndLeavesItAndTheRestQueued)
{
    struct Case {
        const char *name;
        int failing;
    };
    for (const Case &c : {Case{"the first message fails", 0}, Case{"a message in the middle fails", 2}}) {
        SCOPED_TRACE(c.name);
        runSync(
            me->session().database->execute(Query(QStringLiteral("CREATE TEMP TRIGGER refuse_text BEFORE INSERT ON text_message WHEN "
                                                                 "NEW.text = 'fails' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"))));
        QStringList ids;
        const auto storedOf = [&] {
            int stored = 0;
            for (const QString &id : ids)
                stored += messageRow(*me, id) ? 1 : 0;
            return stored;
        };
        for (int i = 0; i < 4; ++i) {
            const QString text = i == c.failing ? QStringLiteral("fails") : QStringLiteral("text %1").arg(i);
            ids << injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(text)));
        }
        const std::vector<std::exception_ptr> results = receiveBatch(*me);
        ASSERT_EQ(int(results.size()), c.failing + 1);
        for (int i = 0; i < c.failing; ++i)
            EXPECT_FALSE(results[std::size_t(i)]);
        EXPECT_TRUE(results.back());
        EXPECT_EQ(storedOf(), c.failing);
        EXPECT_EQ(queuedEvents(*me).size(), 4 - c.failing);
        EXPECT_TRUE(decryptionErrors(*me).empty());

        runSync(me->session().database->execute(Query(QStringLiteral("DROP TRIGGER refuse_text"))));
        const std::vector<std::exception_ptr> rest = receiveBatch(*me);
        EXPECT_EQ(int(rest.size()), 4 - c.failing);
        EXPECT_EQ(storedOf(), 4);
        EXPECT_EQ(textOf(*me, ids[c.failing]), QStringLiteral("fails"));
        EXPECT_TRUE(queuedEvents(*me).isEmpty());
        EXPECT_TRUE(decryptionErrors(*me).empty());
    }
}

// The sync loop hands consecutive messages to the handler together and acknowledges them after
// their commit. Acknowledgements that never arrive (a device killed after the commit) leave the
// events queued; a later loop of a new process finds them stored and acknowledges them, so each
// message is stored once and none is decrypted twice.
TEST_F(IncomingMessageTest, MessagesStoredByTheSyncLoopButNotAcknowledgedAreAcknowledgedOnceLater)
{
    constexpr int kCount = int(SyncRepositoryImpl::kMessageBatch) + 3;
    for (int i = 0; i < kCount; ++i)
        injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("text %1").arg(i))));
    // Every request is lost: those that acknowledge several, then each event's own.
    server().failNext(QStringLiteral("ConsumeSyncEventsMutation"), kCount, QStringLiteral("gone before the answer"));
    server().failNext(QStringLiteral("ConsumeSyncEventMutation"), kCount, QStringLiteral("gone before the answer"));
    SyncRepositoryImpl::eventIds().clear();
    {
        SyncRepositoryImpl sync(me->world->clock);
        sync.setIncomingEventHandler(me->incoming);
        sync.start(me->session());
        ASSERT_TRUE(test::processEventsUntil([&] { return answered(QStringLiteral("ConsumeSyncEventMutation")) == kCount; }, 60000));
        runSync(sync.stop());
    }
    EXPECT_EQ(me->count(QStringLiteral("message")), kCount);
    EXPECT_EQ(queuedEvents(*me).size(), kCount);

    // The next process remembers no acknowledgement.
    SyncRepositoryImpl::eventIds().clear();
    test::LogCapture log;
    SyncRepositoryImpl sync(me->world->clock);
    sync.setIncomingEventHandler(me->incoming);
    sync.start(me->session());
    ASSERT_TRUE(test::processEventsUntil([&] { return queuedEvents(*me).isEmpty(); }, 60000));
    runSync(sync.stop());
    EXPECT_EQ(me->count(QStringLiteral("message")), kCount);
    EXPECT_TRUE(decryptionErrors(*me).empty());
    EXPECT_EQ(me->notifications->shown.size(), std::size_t(kCount));
    EXPECT_TRUE(log.contains(QStringLiteral("Ignoring duplicate message with id")));
}

// Who may write in a group, decided through the real sync loop against the local server: members
// removed and added back, removals made here while this device's clock is off, look-ups that
// cannot be stored, and commands from strangers.

// A member who left and was added back is a member again on the server before this device hears
// of it: their messages that the server lists before the event that adds them are kept, because a
// sender whose member row here says they had gone before the message is looked up once on the
// server before being refused. A sender the server does not list is still refused, and a member
// whose row decides the message costs no look-up.
TEST_F(IncomingMessageTest, AMemberAddedBackKeepsTheMessagesListedBeforeTheEventThatAddsThem)
{
    // cy writes while a member (so cy's device holds a session with this one), then leaves g1 on
    // the server; this device hears of it through the removal's event.
    const QString before = injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QStringLiteral("hello"))));
    const auto leave = Options$Mutation$DeleteGroupConversationParticipantsMutation(
        Variables$Mutation$DeleteGroupConversationParticipantsMutation(QStringLiteral("g1"), QStringList{QStringLiteral("cy")}));
    dataOrThrow(runSync(mutate$DeleteGroupConversationParticipantsMutation(cy->session().client, leave)));
    syncUntilDone();
    EXPECT_TRUE(stored(before));
    ASSERT_EQ(memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toInt(QStringLiteral("status")), int(ConversationMemberStatus::left));
    const QString leftAt = memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toText(QStringLiteral("updated_at"));

    // Gone and not listed again: refused, after one look-up.
    int fetches = answered(QStringLiteral("ConversationsQuery"));
    test::LogCapture log;
    const QString whileGone = injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QStringLiteral("still here?"))));
    syncUntilDone();
    EXPECT_FALSE(stored(whileGone));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Refused message %1 from device c1: its sender is not a member of conversation g1").arg(whileGone)));
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches + 1);
    EXPECT_EQ(memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toText(QStringLiteral("updated_at")), leftAt)
        << "the look-up keeps the time of the leaving";

    // Added back on the server; the event that adds cy comes after cy's first messages.
    setServerMembers(QStringLiteral("g1"), {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
    fetches = answered(QStringLiteral("ConversationsQuery"));
    QStringList back;
    for (const char *text : {"back again", "and again"})
        back << injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QString::fromLatin1(text))));
    injectEvent(*me, QStringLiteral("CONVERSATION_participantAdded"),
                QJsonObject{{"conversationId", "g1"},
                            {"participants", QJsonArray{QJsonObject{{"id", "cy"}, {"firstName", "First cy"}, {"isAdmin", false}}}}});
    syncUntilDone();
    for (const QString &id : back)
        EXPECT_TRUE(stored(id)) << id.toStdString();
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches + 1) << "one look-up for the batch";
    EXPECT_EQ(memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toInt(QStringLiteral("status")),
              int(ConversationMemberStatus::chatMember));

    // A member again: the next message needs no look-up.
    fetches = answered(QStringLiteral("ConversationsQuery"));
    const QString member = injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QStringLiteral("as before"))));
    syncUntilDone();
    EXPECT_TRUE(stored(member));
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches);
}

// A removal or a leaving made on this device dates the member row by the server's time, whatever
// this device's clock says: a removed member's last messages, which reached the server before the
// removal, are kept with the clock a minute behind, and a message the server took after the removal
// is refused with the clock a minute ahead (here listed before the removal's own event).
TEST_F(IncomingMessageTest, ARemovalMadeHereIsDatedByTheServerWhateverThisDevicesClockSays)
{
    struct Case {
        const char *name;
        std::chrono::seconds skew; // of this device's clock against the server's
        bool leaving;              // me leaves (else me removes cy)
        bool sentBefore;           // the message reached the server before the removal
    };
    const Case cases[] = {
        {"cy removed, clock behind, cy's last message", std::chrono::seconds(-60), false, true},
        {"me leaving, clock behind, my phone's last message", std::chrono::seconds(-60), true, true},
        {"cy removed, clock ahead, a message taken after", std::chrono::seconds(60), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setServerMembers(QStringLiteral("g1"), {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
        runSync(me->session().database->execute(
            Query(QStringLiteral("UPDATE conversation_member SET status = 0 WHERE conversation_id = 'g1'"))));
        syncUntilDone();
        const QString gone = c.leaving ? QStringLiteral("me") : QStringLiteral("cy");
        TestEngine &sender = c.leaving ? *myPhone : *cy;
        me->world->clock.setNow(QDateTime::currentDateTimeUtc().addSecs(c.skew.count()));

        QString messageId;
        if (c.sentBefore)
            messageId = injectMessage(sender, *me, QStringLiteral("g1"), envelope(sender, textPayload(QStringLiteral("last words"))));
        ConversationRepositoryImpl conversations(me->session(), me->messages, me->world->clock);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        runSync(conversations.removeGroupParticipants(QStringLiteral("g1"), QStringList{gone}));
        const QDateTime after = QDateTime::currentDateTimeUtc();
        const QueryRow row = memberRow(QStringLiteral("g1"), gone);
        EXPECT_EQ(row.toInt(QStringLiteral("status")),
                  int(c.leaving ? ConversationMemberStatus::left : ConversationMemberStatus::removedByAdmin));
        // The server answered within the second its answer names: by its end the removal was made.
        const QDateTime removedAt = Timestamp::fromSql(row.toText(QStringLiteral("updated_at"))).toDateTime();
        const QDateTime earliest = QDateTime::fromSecsSinceEpoch(before.toSecsSinceEpoch(), Qt::UTC);
        EXPECT_TRUE(removedAt >= earliest && removedAt <= after.addSecs(1))
            << "removed at " << removedAt.toString(Qt::ISODateWithMs).toStdString() << ", asked between "
            << before.toString(Qt::ISODateWithMs).toStdString() << " and " << after.toString(Qt::ISODateWithMs).toStdString();

        if (!c.sentBefore) {
            // The server takes the message once the second of its answer is over.
            ASSERT_TRUE(test::processEventsUntil([&] { return QDateTime::currentDateTimeUtc() > after.addSecs(1); }, 5000));
            messageId = injectMessage(sender, *me, QStringLiteral("g1"), envelope(sender, textPayload(QStringLiteral("too late"))));
            // The removal's own event is listed after it.
            const QStringList events = queuedEvents(*me);
            ASSERT_EQ(events.size(), 2);
            ASSERT_EQ(queuedPayloads(*me).front().first, QStringLiteral("CONVERSATION_participantDeleted"));
            const QJsonObject nobody{{"conversationId", "g1"}, {"participantIds", QJsonArray()}, {"reason", "DELETED"}};
            server().control("POST", QStringLiteral("events/rewrite"),
                             QJsonObject{{"deviceId", me->deviceId()},
                                         {"eventId", events.front()},
                                         {"payload", QString::fromUtf8(QJsonDocument(nobody).toJson(QJsonDocument::Compact))}});
            injectEvent(*me, QStringLiteral("CONVERSATION_participantDeleted"),
                        QJsonObject{{"conversationId", "g1"}, {"participantIds", QJsonArray{gone}}, {"reason", "DELETED"}});
        }
        syncUntilDone();
        EXPECT_EQ(stored(messageId), c.sentBefore);
    }
}

// However often the answer of a look-up cannot be stored (here a constraint of this device's
// database refuses its rows: the owner of a device not recorded here, or the conversations fetched
// for a sender without a member row), the message waits on the server: the failure says nothing
// about the message, so it is never given up. Nor does it hold back the events behind it: after its
// tries it is set aside, bo's message behind it is stored and acknowledged, and it is tried again
// later (set aside again, for longer, while its rows still cannot be written). Once they can, it is
// stored.
TEST_F(IncomingMessageTest, ALookUpWhoseAnswerCannotBeStoredIsSetAsideAndHoldsNothingBehindIt)
{
    struct Case {
        const char *name;
        const char *forget;  // the row this device does not hold, so that it asks the server
        const char *refused; // the table whose inserts fail
    };
    const Case cases[] = {
        {"recording the owner of a device", "DELETE FROM user_device WHERE id = 'd1'", "user_device"},
        {"writing the fetched conversations", "DELETE FROM conversation_member WHERE id = 'g2_dan'", "conversation_member"},
    };
    constexpr int kTries = SyncRepositoryImpl::kMaxHandlerAttempts;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runSync(me->session().database->execute(Query(QString::fromLatin1(c.forget))));
        runSync(me->session().database->execute(Query(QStringLiteral("CREATE TEMP TRIGGER refuse_rows BEFORE INSERT ON %1 "
                                                                     "BEGIN SELECT RAISE(ABORT, 'refused by this device'); END")
                                                          .arg(QString::fromLatin1(c.refused)))));
        const QString id = injectMessage(*dan, *me, QStringLiteral("g2"), envelope(*dan, textPayload(QString::fromLatin1(c.name))));
        const QString behind = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("behind it"))));
        test::LogCapture log;
        ManualClock &clock = me->world->clock;
        SyncRepositoryImpl sync(clock);
        startLoop(sync);
        const QString givenUp = QStringLiteral("Giving up on sync event");
        const QString setAside = QStringLiteral("Setting aside sync event");
        for (int failures = 1; failures < kTries; ++failures) {
            SCOPED_TRACE(failures);
            EXPECT_TRUE(test::processEventsUntil(
                [&] { return linesWith(log, QStringLiteral("Fetching sync events again in ")) == failures; }, 30000));
            EXPECT_EQ(queuedEvents(*me).size(), 2) << "both messages stay on the server while the look-up has tries left";
            EXPECT_FALSE(stored(id));
            clock.advance(SyncRepositoryImpl::retryDelay(failures));
        }
        // Its last try sets it aside: the message behind it is stored and acknowledged.
        EXPECT_TRUE(test::processEventsUntil([&] { return stored(behind) && queuedEvents(*me).size() == 1; }, 30000))
            << "the message behind the one whose look-up fails was held back";
        EXPECT_EQ(linesWith(log, setAside), 1);
        EXPECT_EQ(queuedEvents(*me).size(), 1) << "the message set aside stays on the server";
        EXPECT_FALSE(stored(id));
        // Tried again once its time comes; its rows still cannot be written: set aside again.
        clock.advance(SyncRepositoryImpl::kFirstSetAsideDelay);
        EXPECT_TRUE(test::processEventsUntil([&] { return linesWith(log, setAside) == 2; }, 30000));
        EXPECT_EQ(queuedEvents(*me).size(), 1);
        EXPECT_FALSE(stored(id));

        runSync(me->session().database->execute(Query(QStringLiteral("DROP TRIGGER refuse_rows"))));
        clock.advance(2 * SyncRepositoryImpl::kFirstSetAsideDelay);
        EXPECT_TRUE(test::processEventsUntil([&] { return queuedEvents(*me).isEmpty(); }, 30000));
        runSync(sync.stop());
        EXPECT_FALSE(log.contains(givenUp));
        EXPECT_TRUE(stored(id));
        EXPECT_EQ(me->rows(Query(QStringLiteral("SELECT text FROM text_message WHERE message_id = ?"), id)).size(), 1u);
    }
}

// A command refused because its sender is no member of the conversation changes nothing stored:
// the look-up a stranger causes writes no row the server did not change, nor the times of any.
TEST_F(IncomingMessageTest, ACommandRefusedToAStrangerChangesNothingStored)
{
    const auto snapshot = [&] {
        const std::shared_ptr<Database> &database = me->session().database;
        QString text;
        for (const auto &row : runSync(database->get<User>(Query(QStringLiteral("SELECT * FROM \"user\" ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row : runSync(database->get<UserDevice>(Query(QStringLiteral("SELECT * FROM user_device ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row : runSync(database->get<Conversation>(Query(QStringLiteral("SELECT * FROM conversation ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row :
             runSync(database->get<ConversationMember>(Query(QStringLiteral("SELECT * FROM conversation_member ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row : runSync(database->get<Message>(Query(QStringLiteral("SELECT * FROM message ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        return text;
    };
    // This device holds what the server lists, a message of bo in g1, and one of dan in g2 (dan's
    // device is known here, its identity key too).
    runSync(DataSync(me->session(), me->world->clock).syncConversations());
    const QString hello = injectMessage(*bo, *me, QStringLiteral("g1"), envelope(*bo, textPayload(QStringLiteral("hello"))));
    const QString fromDan = injectMessage(*dan, *me, QStringLiteral("g2"), envelope(*dan, textPayload(QStringLiteral("hi"))));
    syncUntilDone();
    ASSERT_TRUE(stored(hello));
    ASSERT_TRUE(stored(fromDan));
    const QString before = snapshot();

    // An hour later dan, who is no member of g1, clears it for all.
    me->world->clock.advance(std::chrono::hours(1));
    const int fetches = answered(QStringLiteral("ConversationsQuery"));
    test::LogCapture log;
    injectMessage(*dan, *me, QStringLiteral("g1"), envelope(*dan, commandPayload(CommandType::clearConversationAll, QStringLiteral("g1"))));
    syncUntilDone();
    EXPECT_TRUE(log.contains(QStringLiteral("Refused command %1 from device d1").arg(toString(CommandType::clearConversationAll))));
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches + 1) << "the stranger was looked up";
    EXPECT_EQ(snapshot().toStdString(), before.toStdString());
}

// The stored codes of recipient statuses.
constexpr int kRead = 0;
constexpr int kDelivered = 1;
constexpr int kFailed = 2;

// Decryption proofs, receipts and conversation events that must change nothing they do not prove.
class IncomingProofTest : public IncomingMessageTest {
protected:
    // A text of mine in a conversation, through the worker to every receiving device; answers its id.
    QString sendMine(const QString &conversationId, const QString &text, std::optional<BurnDuration> burn = std::nullopt)
    {
        runSync(me->messages->sendTextMessage(conversationId, TextPayload{text, std::nullopt}, burn, MessageChannel::tolvicOff));
        const QString id =
            me->rows(QStringLiteral("SELECT id FROM message ORDER BY rowid DESC LIMIT 1")).front().toText(QStringLiteral("id"));
        runWorker(*me);
        return id;
    }

    int statusFor(const QString &messageId, const QString &deviceId)
    {
        const auto rows = me->rows(
            Query(QStringLiteral("SELECT status FROM message_recipient WHERE message_id = ? AND device_id = ?"), messageId, deviceId));
        return rows.empty() ? -99 : int(rows.front().toInt(QStringLiteral("status")));
    }

    QString sessionWith(const QString &deviceId)
    {
        return me->rows(Query(QStringLiteral("SELECT session_id FROM user_device_session WHERE device_id = ? AND invalid = 0"), deviceId))
            .front()
            .toText(QStringLiteral("session_id"));
    }

    // Every row a query answers, as text.
    QString rowsText(const QString &sql)
    {
        QString text;
        for (const QueryRow &row : me->rows(sql)) {
            for (std::size_t i = 0; i < row.size(); ++i)
                text += row.nameAt(i) + QLatin1Char('=') + (row.isNull(row.nameAt(i)) ? QStringLiteral("null") : row.toText(row.nameAt(i)))
                        + QLatin1Char(' ');
            text += QLatin1Char('\n');
        }
        return text;
    }

    // The server's answers name their second: waits until the second after `instant` is over, so
    // that what the server takes from now on was taken after anything it answered by `instant`.
    static void awaitNextServerSecond(const QDateTime &instant)
    {
        ASSERT_TRUE(test::processEventsUntil([&] { return QDateTime::currentDateTimeUtc() > instant.addSecs(1); }, 5000));
    }
};

// bo's reply over the session proves that bo's device held it for what the server had taken for
// it before the reply, not for what crossed the reply: the message taken after it, which bo's
// device could not read, is failed by its decryptionError, while the one before the reply stays
// delivered.
TEST_F(IncomingProofTest, AReplyProvesTheSessionOnlyForWhatTheServerTookBeforeIt)
{
    const QString before = sendMine(QStringLiteral("c1"), QStringLiteral("before the reply"));
    const QDateTime beforeAnswered = QDateTime::currentDateTimeUtc();
    ASSERT_EQ(receive(*bo), 0);
    const QString sessionId = sessionWith(QStringLiteral("b1"));
    awaitNextServerSecond(beforeAnswered);
    // bo's reply, over that session, is taken by the server; this device has not fetched it yet
    // when it sends the next message, which bo's device then cannot read.
    const QString reply = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("a reply"))));
    const QString crossed = sendMine(QStringLiteral("c1"), QStringLiteral("crossing the reply"));
    ASSERT_EQ(statusFor(crossed, QStringLiteral("b1")), kDelivered);
    injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, commandPayload(CommandType::decryptionError, sessionId)));

    syncUntilDone();
    EXPECT_TRUE(stored(reply));
    EXPECT_EQ(statusFor(crossed, QStringLiteral("b1")), kFailed) << "the message bo's device could not read still reads as delivered";
    EXPECT_EQ(statusFor(before, QStringLiteral("b1")), kDelivered) << "bo's device read it before its reply, yet it was marked not sent";
}

// A command refused to its sender changes nothing stored: not the messages, not their recipients,
// and it is no sign that the sending device held the session (the records of what went over it
// stay, where an accepted message from it, taken as late, clears them).
TEST_F(IncomingProofTest, ARefusedCommandChangesNothingStoredAndProvesNoSession)
{
    const QString first = sendMine(QStringLiteral("c1"), QStringLiteral("first"));
    sendMine(QStringLiteral("c1"), QStringLiteral("second"));
    const QDateTime answered = QDateTime::currentDateTimeUtc();
    ASSERT_EQ(receive(*bo), 0);
    // The delivery receipts of bo's device are in before anything is compared.
    syncUntilDone();
    const QString records = QStringLiteral("SELECT * FROM message_recipient_session WHERE device_id = 'b1' ORDER BY message_id");
    ASSERT_EQ(me->rows(records).size(), 2u);
    awaitNextServerSecond(answered);
    const QString state = QStringLiteral("SELECT * FROM message ORDER BY id");
    const QString recipients = QStringLiteral("SELECT * FROM message_recipient ORDER BY id");

    struct Case {
        const char *name;
        const char *conversation; // of the event
        CommandType type;
        const char *target; // "first": my first message
    };
    const Case cases[] = {
        {"bo deletes a message he did not write", "c1", CommandType::deleteMessage, "first"},
        {"bo clears my conversation for me", "c1", CommandType::clearConversationMine, "c1"},
        {"bo marks my message read through another conversation", "g1", CommandType::markMessageRead, "first"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = rowsText(state) + rowsText(recipients) + rowsText(records);
        const QString target = QString::fromLatin1(c.target) == QLatin1String("first") ? first : QString::fromLatin1(c.target);
        test::LogCapture log;
        injectMessage(*bo, *me, QString::fromLatin1(c.conversation), envelope(*bo, commandPayload(c.type, target)));
        syncUntilDone();
        EXPECT_TRUE(log.contains(QStringLiteral("Refused command %1 from device b1").arg(toString(c.type))));
        EXPECT_EQ((rowsText(state) + rowsText(recipients) + rowsText(records)).toStdString(), before.toStdString());
    }
    // The same session carries a message of bo's that is taken: that one proves it.
    const QString accepted = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("taken"))));
    syncUntilDone();
    EXPECT_TRUE(stored(accepted));
    EXPECT_TRUE(me->rows(records).empty());
}

// A read receipt of my own message counts only from a device the message went to, filed under the
// message's own conversation. cy's device never had my messages to bo; bo's receipt filed under a
// group we share is not about our conversation: neither burns my read-once copy, starts my timed
// one's countdown or marks a recipient read.
TEST_F(IncomingProofTest, AReadReceiptOfMyOwnMessageCountsOnlyFromADeviceItWentToInItsConversation)
{
    struct Case {
        const char *name;
        const char *reader;       // the device the receipt names
        const char *conversation; // the receipt is filed under
        bool counts;
    };
    const Case cases[] = {
        {"cy's device, under a group we share", "c1", "g1", false},
        {"cy's device, under the message's own conversation", "c1", "c1", false},
        {"bo's device, under a group we share", "b1", "g1", false},
        {"bo's device, under the message's own conversation", "b1", "c1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString reader = QString::fromLatin1(c.reader);
        const QString once = sendMine(QStringLiteral("c1"), QStringLiteral("once"), BurnDuration::onceRead);
        const QString timed = sendMine(QStringLiteral("c1"), QStringLiteral("timed"), BurnDuration::oneMinute);
        test::LogCapture log;
        for (const QString &messageId : {once, timed})
            injectEvent(*me, QStringLiteral("MESSAGE_read"),
                        QJsonObject{{"conversationId", QString::fromLatin1(c.conversation)},
                                    {"messageId", messageId},
                                    {"receiverDeviceId", reader}},
                        reader);
        syncUntilDone();
        EXPECT_EQ(!messageRow(*me, once)->isNull(QStringLiteral("timed_out_at")), c.counts);
        EXPECT_EQ(!messageRow(*me, timed)->isNull(QStringLiteral("burn_at")), c.counts);
        EXPECT_EQ(statusFor(once, reader) == kRead, c.counts);
        EXPECT_EQ(log.contains(QStringLiteral("Refused read receipt of message %1 from device %2").arg(once, reader)), !c.counts);
    }
}

// A group's CONVERSATION_added that the server queued before I left the group reaches this device
// after my leaving: it is out of date and changes nothing (the server here also sends my own
// "left" event; one that does not is played by emptying that event). One queued after my leaving
// makes me a member again.
TEST_F(IncomingProofTest, AConversationAddedFromBeforeILeftChangesNothing)
{
    const QJsonObject added{
        {"id", "g1"},
        {"conversationType", "GROUP"},
        {"name", "Renamed by the event"},
        {"createdAt", "2026-01-01T00:00:00.000Z"},
        {"participants", QJsonArray{QJsonObject{{"id", "me"}, {"isAdmin", true}}, QJsonObject{{"id", "bo"}, {"isAdmin", false}},
                                    QJsonObject{{"id", "cy"}, {"isAdmin", false}}}},
        {"participantDevices", QJsonArray()}};
    struct Case {
        const char *name;
        bool queuedBeforeLeaving;
    };
    const Case cases[] = {{"queued before I left", true}, {"queued after I left", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setServerMembers(QStringLiteral("g1"), {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
        runSync(me->session().database->execute(
            Query(QStringLiteral("UPDATE conversation_member SET status = 0 WHERE conversation_id = 'g1'"))));
        runSync(me->session().database->execute(Query(QStringLiteral("UPDATE conversation SET title = 'Team' WHERE id = 'g1'"))));
        syncUntilDone();
        if (c.queuedBeforeLeaving)
            injectEvent(*me, QStringLiteral("CONVERSATION_added"), added);
        ConversationRepositoryImpl conversations(me->session(), me->messages, me->world->clock);
        runSync(conversations.removeGroupParticipants(QStringLiteral("g1"), QStringList{QStringLiteral("me")}));
        const QDateTime left = QDateTime::currentDateTimeUtc();
        ASSERT_EQ(memberRow(QStringLiteral("g1"), QStringLiteral("me")).toInt(QStringLiteral("status")),
                  int(ConversationMemberStatus::left));
        const QJsonObject nobody{{"conversationId", "g1"}, {"participantIds", QJsonArray()}, {"reason", "LEFT"}};
        const QStringList ids = queuedEvents(*me);
        const auto payloads = queuedPayloads(*me);
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            if (payloads[i].first == QLatin1String("CONVERSATION_participantDeleted"))
                server().control("POST", QStringLiteral("events/rewrite"),
                                 QJsonObject{{"deviceId", me->deviceId()},
                                             {"eventId", ids[qsizetype(i)]},
                                             {"payload", QString::fromUtf8(QJsonDocument(nobody).toJson(QJsonDocument::Compact))}});
        }
        if (!c.queuedBeforeLeaving) {
            awaitNextServerSecond(left);
            injectEvent(*me, QStringLiteral("CONVERSATION_added"), added);
        }
        const QString title = QStringLiteral("SELECT title FROM conversation WHERE id = 'g1'");
        syncUntilDone();
        const QueryRow mine = memberRow(QStringLiteral("g1"), QStringLiteral("me"));
        EXPECT_EQ(mine.toInt(QStringLiteral("status")),
                  int(c.queuedBeforeLeaving ? ConversationMemberStatus::left : ConversationMemberStatus::admin));
        EXPECT_EQ(me->rows(title).front().toText(QStringLiteral("title")),
                  c.queuedBeforeLeaving ? QStringLiteral("Team") : QStringLiteral("Renamed by the event"));
    }
}

} // namespace
} // namespace tolvic
