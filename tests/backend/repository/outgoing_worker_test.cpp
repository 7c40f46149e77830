#include "engine_fixture.h"

#include "backend/e2ee/olm_session_cache.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace tolvic {
namespace {

using test::runSync;

TextPayload textOf(const QString &text)
{
    TextPayload payload;
    payload.text = text;
    return payload;
}

// status by device id of one message's recipient rows.
std::map<QString, int> recipientStatus(const test::TestEngine &engine, const QString &messageId)
{
    std::map<QString, int> out;
    for (const QueryRow &row : engine.rows(Query(QStringLiteral("SELECT device_id, status FROM message_recipient WHERE message_id = ?"), messageId)))
        out[row.toText(QStringLiteral("device_id"))] = int(row.toInt(QStringLiteral("status")));
    return out;
}

QString newestMessageId(const test::TestEngine &engine)
{
    const auto rows = engine.rows(QStringLiteral("SELECT id FROM message ORDER BY rowid DESC LIMIT 1"));
    return rows.empty() ? QString() : rows.front().toText(QStringLiteral("id"));
}

QString storedText(const test::TestEngine &engine, const QString &messageId)
{
    const auto rows = engine.rows(Query(QStringLiteral("SELECT text FROM text_message WHERE message_id = ?"), messageId));
    return rows.empty() ? QString() : rows.front().toText(QStringLiteral("text"));
}

class OutgoingWorkerTest : public test::EngineFixture {};

TEST_F(OutgoingWorkerTest, AGroupMessageReachesEveryOtherDeviceOnceAndEachDeliveryMarksItsRecipient)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &myPhone = addEngine(QStringLiteral("me"), QStringLiteral("my-phone"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    Engine &b2 = addEngine(QStringLiteral("bo"), QStringLiteral("b2"));
    Engine &c1 = addEngine(QStringLiteral("cy"), QStringLiteral("c1"));
    Engine &c2 = addEngine(QStringLiteral("cy"), QStringLiteral("c2"));
    addConversation(QStringLiteral("g1"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
    publish();

    runSync(me.messages->sendTextMessage(QStringLiteral("g1"), textOf(QStringLiteral("hello group")), std::nullopt, MessageChannel::tolvicOff));
    const QString id = newestMessageId(me);
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 5);

    // Without connectivity a run leaves both queues as they are.
    *me.network = false;
    runWorker(me);
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 5);
    EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 0);
    EXPECT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 0);

    *me.network = true;
    runWorker(me);
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 0);
    EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 0);
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 5);
    EXPECT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 5);
    const std::map<QString, int> delivered{{QStringLiteral("my-phone"), 1}, {QStringLiteral("b1"), 1}, {QStringLiteral("b2"), 1},
                                           {QStringLiteral("c1"), 1}, {QStringLiteral("c2"), 1}};
    EXPECT_EQ(recipientStatus(me, id), delivered);
    // The sessions' new pickles went with the rows.
    EXPECT_EQ(me.count(QStringLiteral("user_device_session")), 5);
    const QJsonArray backups = server().state().value(QStringLiteral("backups")).toArray();
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(backups.first().toObject().value(QStringLiteral("messageId")).toString(), id);

    for (Engine *receiver : {&myPhone, &b1, &b2, &c1, &c2}) {
        EXPECT_EQ(receive(*receiver), 0);
        EXPECT_EQ(storedText(*receiver, id), QStringLiteral("hello group")) << receiver->deviceId().toStdString();
        // The sender's own other device is not notified.
        EXPECT_EQ(receiver->notifications->shown.size(), receiver == &myPhone ? 0u : 1u) << receiver->deviceId().toStdString();
    }
    EXPECT_EQ(b1.notifications->shown.front().body, QStringLiteral("New message received"));

    // The deliveries come back as receipts.
    EXPECT_EQ(receive(me), 0);
    EXPECT_EQ(me.rows(Query(QStringLiteral("SELECT id FROM message_recipient WHERE message_id = ? AND delivered_at IS NOT NULL"), id)).size(), 5u);
}

TEST_F(OutgoingWorkerTest, WarmSessionsEncryptARunInOneBatchAndEachDeviceReceivesItsMessagesInOrder)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    Engine &c1 = addEngine(QStringLiteral("cy"), QStringLiteral("c1"));
    addConversation(QStringLiteral("g1"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
    publish();
    runSync(me.messages->sendTextMessage(QStringLiteral("g1"), textOf(QStringLiteral("first")), std::nullopt, MessageChannel::tolvicOff));
    runWorker(me);
    const std::size_t hitsBefore = me.messages->e2eeSetup().sessionCache->hits();

    QStringList sent;
    for (int i = 0; i < 4; ++i) {
        runSync(me.messages->sendTextMessage(QStringLiteral("g1"), textOf(QStringLiteral("warm %1").arg(i)), std::nullopt, MessageChannel::tolvicOff));
        sent << newestMessageId(me);
    }
    server().clearRequestLog();
    runWorker(me);
    EXPECT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 0);
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 8);
    // Both sessions came from memory, not from their pickles.
    EXPECT_EQ(me.messages->e2eeSetup().sessionCache->hits() - hitsBefore, 2u);

    for (Engine *receiver : {&b1, &c1}) {
        QStringList order;
        const QJsonArray queue = server().state().value(QStringLiteral("queues")).toObject().value(receiver->deviceId()).toArray();
        for (const auto &event : queue)
            order << QJsonDocument::fromJson(event.toObject().value(QStringLiteral("payload")).toString().toUtf8()).object().value(QStringLiteral("messageId")).toString();
        order.removeFirst(); // "first"
        EXPECT_EQ(order, sent);
        EXPECT_EQ(receive(*receiver), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(storedText(*receiver, sent[i]), QStringLiteral("warm %1").arg(i));
    }
}

TEST_F(OutgoingWorkerTest, RowsOfDeletedDevicesAreDroppedAndADeviceWithoutOneTimeKeysFailsItsRowsAndIsAskedAgain)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    Engine &b2 = addEngine(QStringLiteral("bo"), QStringLiteral("b2"));
    b2.publishedKeys = 0;
    addEngine(QStringLiteral("cy"), QStringLiteral("c1"));
    addConversation(QStringLiteral("g1"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
    publish();
    me.world->addDevice(QStringLiteral("cy"), QStringLiteral("c1"), true);

    runSync(me.messages->sendTextMessage(QStringLiteral("g1"), textOf(QStringLiteral("to some")), std::nullopt, MessageChannel::tolvicOff));
    const QString id = newestMessageId(me);
    runWorker(me);
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 0);
    EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 0);
    // c1 was deleted: dropped without a word, its recipient row stays idle. b2 had no key left:
    // its recipient row shows the message failed, and it stays a device.
    const std::map<QString, int> statuses{{QStringLiteral("b1"), 1}, {QStringLiteral("b2"), 2}, {QStringLiteral("c1"), -1}};
    EXPECT_EQ(recipientStatus(me, id), statuses);
    EXPECT_TRUE(me.rows(QStringLiteral("SELECT deleted_at FROM user_device WHERE id = 'b2'")).front().isNull(QStringLiteral("deleted_at")));
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 1);

    // The next message asks the server for one of b2's keys again (and fails b2's row again).
    server().clearRequestLog();
    runSync(me.messages->sendTextMessage(QStringLiteral("g1"), textOf(QStringLiteral("again")), std::nullopt, MessageChannel::tolvicOff));
    const QString again = newestMessageId(me);
    runWorker(me);
    EXPECT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 1);
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 1);
    EXPECT_EQ(recipientStatus(me, again), statuses);
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 0);
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(b1.count(QStringLiteral("message")), 2);
}

TEST_F(OutgoingWorkerTest, RefusedDeliveriesFailTheRecipientWhileLostOnesAndSignOutMarkersStayQueued)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();

    struct Case {
        const char *name;
        std::function<void()> arm;
        bool kept;
        int status;
    };
    const Case cases[] = {
        {"refused", [] { server().failNext(QStringLiteral("AddMessageMutation"), 1, QStringLiteral("MESSAGE 002 --- Refused")); }, false, 2},
        {"sign-out marker", [] { server().failNext(QStringLiteral("AddMessageMutation"), 1, QStringLiteral("AUTH 001 --- Gone"), QStringLiteral("#logout")); },
         true, -1},
        {"lost connection", [] { server().dropNext(QStringLiteral("AddMessageMutation"), 2); }, true, -1},
    };
    for (const Case &c : cases) {
        runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QString::fromLatin1(c.name)), std::nullopt, MessageChannel::tolvicOff));
        const QString id = newestMessageId(me);
        c.arm();
        runWorker(me);
        EXPECT_EQ(me.count(QStringLiteral("message_to_send")), c.kept ? 1 : 0) << c.name;
        EXPECT_EQ(recipientStatus(me, id).at(QStringLiteral("b1")), c.status) << c.name;
        // A later run delivers what was kept.
        runWorker(me);
        EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 0) << c.name;
        EXPECT_EQ(recipientStatus(me, id).at(QStringLiteral("b1")), c.kept ? 1 : 2) << c.name;
    }
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(b1.count(QStringLiteral("message")), 2);
}

TEST_F(OutgoingWorkerTest, RunsNeverOverlapAndACommandIsDeliveredLikeAMessage)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    CommandPayload command;
    command.commandType = CommandType::markMessageRead;
    command.commandUuid = QStringLiteral("nothing-stored");
    runSync(me.messages->sendCommandMessage(QStringLiteral("c"), command));

    bool firstDone = false;
    bool secondDone = false;
    auto first = [](std::shared_ptr<MessageRepositoryImpl> messages, bool &done) -> QCoro::Task<> {
        co_await messages->processPendingMessages();
        done = true;
    }(me.messages, firstDone);
    auto second = [](std::shared_ptr<MessageRepositoryImpl> messages, bool &done) -> QCoro::Task<> {
        co_await messages->processPendingMessages();
        done = true;
    }(me.messages, secondDone);
    ASSERT_TRUE(test::processEventsUntil([&] { return firstDone && secondDone; }, 20000));
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 1);
    EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 0);
    EXPECT_EQ(me.count(QStringLiteral("message_recipient")), 0);
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(b1.count(QStringLiteral("message")), 0);
}

TEST_F(OutgoingWorkerTest, TheStartedWorkerRunsOnEveryQueueChangeUntilStopped)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    me.messages->startWorker();
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("by itself")), std::nullopt, MessageChannel::tolvicOff));
    EXPECT_TRUE(test::processEventsUntil([&] { return answered(QStringLiteral("AddMessageMutation")) == 1; }, 20000));
    EXPECT_TRUE(test::processEventsUntil([&] { return me.count(QStringLiteral("message_to_send")) == 0; }, 5000));

    // Runs already asked for finish; nothing starts another one.
    me.messages->stopWorker();
    test::processEventsUntil([] { return false; }, 500);
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("stays")), std::nullopt, MessageChannel::tolvicOff));
    test::processEventsUntil([] { return false; }, 500);
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 1);
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 1);
}

} // namespace
} // namespace tolvic
