#include "engine_fixture.h"

#include "backend/database/sql_executor.h"
#include "backend/database/stored_enums.h"
#include "backend/e2ee/olm_session_cache.h"
#include "backend/repository/messages/message_rows.h"
#include "backend/repository/messages/outgoing_message_worker.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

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
    for (const QueryRow &row :
         engine.rows(Query(QStringLiteral("SELECT device_id, status FROM message_recipient WHERE message_id = ?"), messageId)))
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

// Sends `count` texts "<prefix> 0", "<prefix> 1", ... to a conversation; answers their message ids.
QStringList sendNumberedTexts(test::TestEngine &from, const QString &conversationId, const QString &prefix, int count)
{
    QStringList sent;
    for (int i = 0; i < count; ++i) {
        runSync(from.messages->sendTextMessage(conversationId, textOf(QStringLiteral("%1 %2").arg(prefix).arg(i)), std::nullopt,
                                               MessageChannel::tolvicOff));
        sent << newestMessageId(from);
    }
    return sent;
}

class OutgoingWorkerTest : public test::EngineFixture {
protected:
    // The message ids the server queued for a device, in the order it will hand them out.
    QStringList queuedMessageIds(const QString &deviceId)
    {
        QStringList order;
        const QJsonArray queue = server().state().value(QStringLiteral("queues")).toObject().value(deviceId).toArray();
        for (const auto &event : queue)
            order << QJsonDocument::fromJson(event.toObject().value(QStringLiteral("payload")).toString().toUtf8())
                         .object()
                         .value(QStringLiteral("messageId"))
                         .toString();
        return order;
    }
};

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

    runSync(
        me.messages->sendTextMessage(QStringLiteral("g1"), textOf(QStringLiteral("hello group")), std::nullopt, MessageChannel::tolvicOff));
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
    const std::map<QString, int> delivered{{QStringLiteral("my-phone"), 1},
                                           {QStringLiteral("b1"), 1},
                                           {QStringLiteral("b2"), 1},
                                           {QStringLiteral("c1"), 1},
                                           {QStringLiteral("c2"), 1}};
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
    EXPECT_EQ(
        me.rows(Query(QStringLiteral("SELECT id FROM message_recipient WHERE message_id = ? AND delivered_at IS NOT NULL"), id)).size(),
        5u);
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

    const QStringList sent = sendNumberedTexts(me, QStringLiteral("g1"), QStringLiteral("warm"), 4);
    server().clearRequestLog();
    runWorker(me);
    EXPECT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 0);
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 8);
    // Both sessions came from memory, not from their pickles.
    EXPECT_EQ(me.messages->e2eeSetup().sessionCache->hits() - hitsBefore, 2u);

    for (Engine *receiver : {&b1, &c1}) {
        QStringList order = queuedMessageIds(receiver->deviceId());
        order.removeFirst(); // "first"
        EXPECT_EQ(order, sent);
        EXPECT_EQ(receive(*receiver), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(storedText(*receiver, sent[i]), QStringLiteral("warm %1").arg(i));
    }
}

// A backlog of group messages to enough warm devices that their batch leaves the event loop
// (9 devices, 12 messages: 108 encryptions, shared out among threads): every device receives every
// message once, in the order written.
TEST_F(OutgoingWorkerTest, ABacklogToManyWarmDevicesReachesEachDeviceInOrder)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    std::vector<Engine *> receivers;
    QStringList members{QStringLiteral("me")};
    for (const QString &user : {QStringLiteral("bo"), QStringLiteral("cy"), QStringLiteral("di")}) {
        members << user;
        for (int d = 0; d < 3; ++d)
            receivers.push_back(&addEngine(user, QStringLiteral("%1-%2").arg(user).arg(d)));
    }
    addConversation(QStringLiteral("g1"), ConversationType::group, members);
    publish();
    runSync(me.messages->sendTextMessage(QStringLiteral("g1"), textOf(QStringLiteral("first")), std::nullopt, MessageChannel::tolvicOff));
    runWorker(me);
    ASSERT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 9);

    const QStringList sent = sendNumberedTexts(me, QStringLiteral("g1"), QStringLiteral("backlog"), 12);
    server().clearRequestLog();
    runWorker(me);
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 0);
    EXPECT_EQ(answered(QStringLiteral("ReservePreKeyMutation")), 0);
    EXPECT_EQ(answered(QStringLiteral("AddMessageMutation")), 9 * 12);

    for (Engine *receiver : receivers) {
        QStringList order = queuedMessageIds(receiver->deviceId());
        order.removeFirst(); // "first"
        EXPECT_EQ(order, sent) << receiver->deviceId().toStdString();
        EXPECT_EQ(receive(*receiver), 0);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(storedText(*receiver, sent[i]), QStringLiteral("backlog %1").arg(i)) << receiver->deviceId().toStdString();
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

// A delivery the server refuses is not tried again: its recipient is failed at once. A text too
// large for the server (its body limit of 10 MiB answers HTTP 413) is such a refusal. (Before, the
// 413 counted as a lost connection and was tried again, a dozen times in a minute.) A lost
// connection and a refusal that signs out keep the row for a later run.
TEST_F(OutgoingWorkerTest, RefusedDeliveriesFailTheRecipientWhileLostOnesAndSignOutMarkersStayQueued)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();

    const auto tooLargeAnswers = [] {
        int count = 0;
        for (const auto &entry : server().requestLog()) {
            if (entry.toObject().value(QStringLiteral("status")).toInt() == 413)
                ++count;
        }
        return count;
    };
    struct Case {
        const char *name;
        std::function<void()> arm;
        bool kept;
        int status;
        qsizetype padding = 0; // of the text
    };
    const Case cases[] = {
        {"refused", [] { server().failNext(QStringLiteral("AddMessageMutation"), 1, QStringLiteral("MESSAGE 002 --- Refused")); }, false,
         2},
        {"sign-out marker",
         [] { server().failNext(QStringLiteral("AddMessageMutation"), 1, QStringLiteral("AUTH 001 --- Gone"), QStringLiteral("#logout")); },
         true, -1},
        {"lost connection", [] { server().dropNext(QStringLiteral("AddMessageMutation"), 2); }, true, -1},
        // Its ciphertext and backup copy together pass the server's limit.
        {"too large for the server", [] {}, false, 2, 5 * 1024 * 1024},
    };
    for (const Case &c : cases) {
        runSync(me.messages->sendTextMessage(QStringLiteral("c"),
                                             textOf(QString::fromLatin1(c.name) + QString(c.padding, QLatin1Char('x'))), std::nullopt,
                                             MessageChannel::tolvicOff));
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
    EXPECT_EQ(tooLargeAnswers(), 1) << "the text too large was sent once";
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
    runSync(
        me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("by itself")), std::nullopt, MessageChannel::tolvicOff));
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

// Every writer of a recipient's status goes through one rule: the status only moves forward
// (idle, failed only from idle, delivered, read), whatever it finds; the times it brings are
// written either way.
TEST_F(OutgoingWorkerTest, ARecipientStatusOnlyMovesForwardWhateverItFinds)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    using S = MessageRecipientStatus;
    const S order[] = {S::idle, S::failed, S::delivered, S::read};
    const auto place = [&](S status) { return std::find(std::begin(order), std::end(order), status) - std::begin(order); };
    const Timestamp later = Timestamp::fromDateTime(me.world->clock.nowUtc().addSecs(60));
    int n = 0;
    for (const S found : order) {
        for (const S written : order) {
            const QString messageId = QStringLiteral("m%1").arg(n++);
            const S expected = place(written) >= place(found) ? written : found;
            std::function<void(SqlExecutor &)> body = [&](SqlExecutor &ex) {
                ex.insert(MessageRecipientsCompanion::insert(message_rows::newId(), messageId, QStringLiteral("bo"), QStringLiteral("b1"),
                                                             found));
                // Another device's row of the same message is not touched.
                ex.insert(MessageRecipientsCompanion::insert(message_rows::newId(), messageId, QStringLiteral("bo"), QStringLiteral("b2"),
                                                             S::idle));
                message_rows::RecipientChange change;
                change.status = written;
                change.deliveredAt = later;
                EXPECT_EQ(message_rows::advanceRecipients(ex, messageId, QStringLiteral("b1"), change), 1);
            };
            runSync(me.session().database->transaction(body));
            const auto rows = recipientStatus(me, messageId);
            EXPECT_EQ(rows.at(QStringLiteral("b1")), int(code(expected))) << int(code(found)) << " -> " << int(code(written));
            EXPECT_EQ(rows.at(QStringLiteral("b2")), int(code(S::idle)));
            const auto times = me.rows(
                Query(QStringLiteral("SELECT delivered_at FROM message_recipient WHERE message_id = ? AND device_id = 'b1'"), messageId));
            EXPECT_EQ(Timestamp::fromSql(times.front().toText(QStringLiteral("delivered_at"))), later);
        }
    }
}

// The send of a message and its reader's read receipt commit in either order here; the recipient
// row ends read both ways. For the send to commit last, the server holds its answer until the
// reader's receipt has been applied.
TEST_F(OutgoingWorkerTest, AReadReceiptAndTheSendCommitInEitherOrderAndTheRecipientStaysRead)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();

    for (const bool sendCommitsLast : {true, false}) {
        SCOPED_TRACE(sendCommitsLast ? "send commits last" : "send commits first");
        runSync(
            me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("read me")), std::nullopt, MessageChannel::tolvicOff));
        const QString id = newestMessageId(me);
        // b1 stores the message and reads it; its receipt reaches this device.
        const auto readOnB1 = [&] {
            EXPECT_EQ(receive(b1), 0);
            ASSERT_EQ(storedText(b1, id), QStringLiteral("read me"));
            runSync(b1.messages->markAsRead(id));
            EXPECT_EQ(receive(me), 0);
            EXPECT_EQ(recipientStatus(me, id).at(QStringLiteral("b1")), 0) << "the receipt is applied";
        };
        if (sendCommitsLast) {
            server().armRule(QJsonObject{{"operation", "AddMessageMutation"}, {"hold", true}});
            bool done = false;
            auto run = [](std::shared_ptr<MessageRepositoryImpl> messages, bool &finished) -> QCoro::Task<> {
                co_await messages->processPendingMessages();
                finished = true;
            }(me.messages, done);
            ASSERT_TRUE(test::processEventsUntil([&] { return server().state().value(QStringLiteral("held")).toInt() == 1; }, 20000));
            readOnB1();
            EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 1) << "the send has not committed yet";
            server().control("POST", QStringLiteral("release"));
            ASSERT_TRUE(test::processEventsUntil([&] { return done; }, 20000));
        } else {
            runWorker(me);
            EXPECT_EQ(recipientStatus(me, id).at(QStringLiteral("b1")), 1);
            readOnB1();
        }
        EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 0);
        EXPECT_EQ(recipientStatus(me, id).at(QStringLiteral("b1")), 0);
    }
}

// A row kept because the server gave no answer is tried again after a back-off, with no new
// message and no change of connectivity: the server alone was away.
TEST_F(OutgoingWorkerTest, ARowKeptWhileTheServerWasAwayIsTriedAgainAfterABackOff)
{
    EXPECT_EQ(OutgoingMessageWorker::retryDelay(1), std::chrono::milliseconds(1000));
    EXPECT_EQ(OutgoingMessageWorker::retryDelay(2), std::chrono::milliseconds(2000));
    EXPECT_EQ(OutgoingMessageWorker::retryDelay(4), std::chrono::milliseconds(8000));
    EXPECT_EQ(OutgoingMessageWorker::retryDelay(9), std::chrono::milliseconds(256000));
    EXPECT_EQ(OutgoingMessageWorker::retryDelay(10), OutgoingMessageWorker::kMaxRetryDelay);
    EXPECT_EQ(OutgoingMessageWorker::retryDelay(1000), OutgoingMessageWorker::kMaxRetryDelay);

    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    // One delivered message first: b1's session exists, so only the delivery needs the server.
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("before")), std::nullopt, MessageChannel::tolvicOff));
    runWorker(me);
    ASSERT_EQ(me.count(QStringLiteral("message_to_send")), 0);

    const auto outage = [](const QString &deviceId, bool down) {
        server().control("POST", QStringLiteral("outage"), QJsonObject{{"deviceId", deviceId}, {"down", down}});
    };
    const int timersBefore = me.world->clock.pendingCount();
    me.messages->startWorker();
    outage(me.deviceId(), true);
    runSync(
        me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("while away")), std::nullopt, MessageChannel::tolvicOff));
    const QString id = newestMessageId(me);
    // The delivery fails unanswered; the row stays and a retry is due.
    const auto retryDue = [&] { return me.world->clock.pendingCount() > timersBefore; };
    ASSERT_TRUE(test::processEventsUntil([&] { return me.count(QStringLiteral("message_to_send")) == 1 && retryDue(); }, 20000));
    EXPECT_EQ(recipientStatus(me, id).at(QStringLiteral("b1")), -1);

    // Still away at the first retry: the next one waits twice as long.
    const auto cutOffRequests = [] {
        int count = 0;
        for (const auto &entry : server().requestLog())
            count += entry.toObject().value(QStringLiteral("cutOff")).toBool() ? 1 : 0;
        return count;
    };
    const int cutOffBefore = cutOffRequests();
    me.world->clock.advance(OutgoingMessageWorker::kFirstRetryDelay);
    ASSERT_TRUE(test::processEventsUntil([&] { return cutOffRequests() > cutOffBefore && retryDue(); }, 20000));
    EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 1);
    EXPECT_EQ(recipientStatus(me, id).at(QStringLiteral("b1")), -1);

    outage(me.deviceId(), false);
    me.world->clock.advance(2 * OutgoingMessageWorker::kFirstRetryDelay);
    ASSERT_TRUE(test::processEventsUntil([&] { return recipientStatus(me, id).at(QStringLiteral("b1")) == 1; }, 20000));
    EXPECT_EQ(me.count(QStringLiteral("message_to_send")), 0);
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(storedText(b1, id), QStringLiteral("while away"));
    // Delivered: no retry is due any more.
    ASSERT_TRUE(test::processEventsUntil([&] { return !retryDue(); }, 20000));
    me.messages->stopWorker();
}

// One receiving device whose deliveries keep failing (the server never answers them) has a
// back-off of its own: however long it has grown, another device's delivery that failed once
// is tried again after the first step of the back-off.
TEST_F(OutgoingWorkerTest, ADeviceThatKeepsFailingHoldsBackNoOtherDevicesSend)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addEngine(QStringLiteral("bo"), QStringLiteral("b2"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    me.messages->startWorker();
    // Every delivery to b2 is lost on the way.
    server().armRule(
        QJsonObject{{"operation", "AddMessageMutation"}, {"variables", QJsonObject{{"deviceId", "b2"}}}, {"drop", true}, {"count", 1000}});
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("first")), std::nullopt, MessageChannel::tolvicOff));
    const QString first = newestMessageId(me);
    ASSERT_TRUE(test::processEventsUntil([&] { return recipientStatus(me, first).at(QStringLiteral("b1")) == 1; }, 20000));

    // b2's retries fail one after another (runs the worker's own queue changes start meanwhile
    // leave the wait as it is): its wait grows to 32 s.
    for (int failures = 1; failures <= 5; ++failures) {
        ASSERT_TRUE(
            test::processEventsUntil([&] { return me.messages->nextRetryIn() == OutgoingMessageWorker::retryDelay(failures); }, 20000))
            << "after " << failures << " failures";
        me.world->clock.advance(OutgoingMessageWorker::retryDelay(failures));
    }
    ASSERT_TRUE(test::processEventsUntil([&] { return me.messages->nextRetryIn() == OutgoingMessageWorker::retryDelay(6); }, 20000));
    EXPECT_EQ(recipientStatus(me, first).at(QStringLiteral("b2")), -1);

    // The next message's delivery to b1 is lost once: b1 is tried again after one second.
    server().armRule(QJsonObject{{"operation", "AddMessageMutation"}, {"variables", QJsonObject{{"deviceId", "b1"}}}, {"drop", true}});
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("second")), std::nullopt, MessageChannel::tolvicOff));
    const QString second = newestMessageId(me);
    ASSERT_TRUE(test::processEventsUntil([&] { return me.messages->nextRetryIn() == OutgoingMessageWorker::kFirstRetryDelay; }, 20000));
    EXPECT_EQ(recipientStatus(me, second).at(QStringLiteral("b1")), -1);
    me.world->clock.advance(OutgoingMessageWorker::kFirstRetryDelay);
    EXPECT_TRUE(test::processEventsUntil([&] { return recipientStatus(me, second).at(QStringLiteral("b1")) == 1; }, 20000));
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(storedText(b1, second), QStringLiteral("second"));
    me.messages->stopWorker();
}

// A delivery the server takes whole and never answers holds only the later rows of its own
// conversation to that device: a text to the same device in another conversation is delivered
// meanwhile (its run does not wait for the held one), and once the server answers again the held
// row and the one behind it go out in that order. All three went over one new session as pre-key
// messages; the receiver reads them in the order they reached it, the last written first.
TEST_F(OutgoingWorkerTest, AHeldDeliveryHoldsOnlyTheLaterRowsOfItsConversationToThatDevice)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    addConversation(QStringLiteral("g"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    me.messages->startWorker();
    server().armRule(QJsonObject{
        {"operation", "AddMessageMutation"}, {"variables", QJsonObject{{"conversationId", "g"}}}, {"silent", true}, {"count", 100}});
    // The log entries of one message's deliveries, in order.
    const auto deliveries = [](const QString &messageId) {
        QList<QJsonObject> found;
        for (const auto &value : server().requestLog()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("variables")).toObject().value(QStringLiteral("messageId")).toString() == messageId)
                found << entry;
        }
        return found;
    };
    runSync(me.messages->sendTextMessage(QStringLiteral("g"), textOf(QStringLiteral("held")), std::nullopt, MessageChannel::tolvicOff));
    const QString held = newestMessageId(me);
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return !deliveries(held).isEmpty() && deliveries(held).first().value(QStringLiteral("silenced")).toBool(); }, 20000));
    runSync(me.messages->sendTextMessage(QStringLiteral("g"), textOf(QStringLiteral("behind")), std::nullopt, MessageChannel::tolvicOff));
    const QString behind = newestMessageId(me);
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("other")), std::nullopt, MessageChannel::tolvicOff));
    const QString other = newestMessageId(me);
    ASSERT_TRUE(test::processEventsUntil([&] { return recipientStatus(me, other).at(QStringLiteral("b1")) == 1; }, 20000))
        << "the other conversation's text waited for the held delivery";

    // The server answers again (the held connection ends): the held row is tried again, at once
    // or after its back-off, and the row behind it follows.
    server().control("POST", QStringLiteral("fail/clear"));
    const auto bothDelivered = [&] {
        return recipientStatus(me, held).at(QStringLiteral("b1")) == 1 && recipientStatus(me, behind).at(QStringLiteral("b1")) == 1;
    };
    ASSERT_TRUE(test::processEventsUntil([&] { return bothDelivered() || me.messages->nextRetryIn().has_value(); }, 20000));
    if (const auto due = me.messages->nextRetryIn(); due && !bothDelivered())
        me.world->clock.advance(*due);
    ASSERT_TRUE(test::processEventsUntil(bothDelivered, 20000));
    int heldAnswered = -1;
    for (const QJsonObject &entry : deliveries(held)) {
        if (heldAnswered < 0 && entry.value(QStringLiteral("status")).toInt() == 200)
            heldAnswered = entry.value(QStringLiteral("seq")).toInt();
    }
    ASSERT_GT(heldAnswered, 0);
    EXPECT_LT(heldAnswered, deliveries(behind).first().value(QStringLiteral("seq")).toInt()) << "the row behind went out first";
    EXPECT_EQ(queuedMessageIds(QStringLiteral("b1")), (QStringList{other, held, behind}));
    const QString session =
        deliveries(other).first().value(QStringLiteral("variables")).toObject().value(QStringLiteral("sessionId")).toString();
    for (const QString &id : {held, behind, other}) {
        const QJsonObject sent = deliveries(id).last().value(QStringLiteral("variables")).toObject();
        EXPECT_EQ(sent.value(QStringLiteral("keyType")).toInt(-1), 0) << "a pre-key message";
        EXPECT_EQ(sent.value(QStringLiteral("sessionId")).toString(), session);
    }
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(storedText(b1, other), QStringLiteral("other"));
    EXPECT_EQ(storedText(b1, held), QStringLiteral("held"));
    EXPECT_EQ(storedText(b1, behind), QStringLiteral("behind"));
    me.messages->stopWorker();
}

// A run starts a few lanes at once, but a delivery that goes unanswered gives its place up: with
// one place, a run whose first lane is held (a text of 1 MiB, which the client waits for long)
// still delivers its other lane.
TEST_F(OutgoingWorkerTest, AHeldDeliveryGivesItsPlaceAmongTheRunsLanesToTheNext)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    me.deliveriesInFlight = 1;
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    addConversation(QStringLiteral("g"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    server().armRule(QJsonObject{
        {"operation", "AddMessageMutation"}, {"variables", QJsonObject{{"conversationId", "g"}}}, {"silent", true}, {"count", 100}});
    // Both queued before the one run that reads them (no worker started: no other run), the
    // group's lane first.
    runSync(me.messages->sendTextMessage(QStringLiteral("g"), textOf(QStringLiteral("held ") + QString(1024 * 1024, QLatin1Char('H'))),
                                         std::nullopt, MessageChannel::tolvicOff));
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("other")), std::nullopt, MessageChannel::tolvicOff));
    const QString other = newestMessageId(me);
    bool done = false;
    auto run = [](std::shared_ptr<MessageRepositoryImpl> messages, bool &finished) -> QCoro::Task<> {
        co_await messages->processPendingMessages();
        finished = true;
    }(me.messages, done);
    EXPECT_TRUE(test::processEventsUntil([&] { return recipientStatus(me, other).at(QStringLiteral("b1")) == 1; }, 30000))
        << "the other lane waited for the held one's place";
    EXPECT_FALSE(done) << "the run ended: the held delivery was not held";
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(storedText(b1, other), QStringLiteral("other"));
    // The held connection ends: the run ends with its lanes.
    server().control("POST", QStringLiteral("fail/clear"));
    EXPECT_TRUE(test::processEventsUntil([&] { return done; }, 30000));
}

// A run that fails as a whole (here the account cannot be read) is tried again after the
// back-off like a kept row, and the queue listeners go on: a later message starts a run by itself.
TEST_F(OutgoingWorkerTest, ARunThatFailsAsAWholeIsTriedAgainAndTheListenersGoOn)
{
    Engine &me = addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
    Engine &b1 = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    addConversation(QStringLiteral("c"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    const QString pickle =
        me.rows(QStringLiteral("SELECT account_pickle FROM \"user\" WHERE id = 'me'")).front().toText(QStringLiteral("account_pickle"));
    ASSERT_FALSE(pickle.isEmpty());
    const auto setPickle = [&](const std::optional<QString> &value) {
        runSync(me.session().database->execute(
            Query(QStringLiteral("UPDATE \"user\" SET account_pickle = ? WHERE id = 'me'"), value ? SqlValue(*value) : SqlValue())));
    };
    setPickle(std::nullopt);
    me.messages->startWorker();
    runSync(
        me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("while broken")), std::nullopt, MessageChannel::tolvicOff));
    const QString broken = newestMessageId(me);
    // The run fails before it encrypts anything; a retry is due.
    ASSERT_TRUE(test::processEventsUntil([&] { return me.messages->nextRetryIn().has_value(); }, 20000));
    EXPECT_EQ(me.count(QStringLiteral("message_to_encrypt")), 1);

    setPickle(pickle);
    me.world->clock.advance(OutgoingMessageWorker::kFirstRetryDelay);
    ASSERT_TRUE(test::processEventsUntil([&] { return recipientStatus(me, broken).at(QStringLiteral("b1")) == 1; }, 20000));
    ASSERT_TRUE(test::processEventsUntil([&] { return !me.messages->nextRetryIn(); }, 20000));

    // No clock, no wake: the queue's own change starts the run.
    runSync(me.messages->sendTextMessage(QStringLiteral("c"), textOf(QStringLiteral("later")), std::nullopt, MessageChannel::tolvicOff));
    const QString later = newestMessageId(me);
    EXPECT_TRUE(test::processEventsUntil([&] { return recipientStatus(me, later).at(QStringLiteral("b1")) == 1; }, 20000));
    EXPECT_EQ(receive(b1), 0);
    EXPECT_EQ(storedText(b1, broken), QStringLiteral("while broken"));
    EXPECT_EQ(storedText(b1, later), QStringLiteral("later"));
    me.messages->stopWorker();
}

} // namespace
} // namespace tolvic
