// Real peers against the local server where something goes wrong on the device or is made to go
// wrong by the server: a database held by another connection, a socket that comes back after
// events queued, a stored sign-in whose database is no database, a server that names another
// sender than the device's user, a server that queues an event of 50 MB, a send answered late,
// a server that goes away and comes back, a server that takes a delivery and never answers it.

#include "peer_process.h"
#include "shared_server_test.h"

#include "backend/assets.h"
#include "backend/database/database_file.h"

#include "support/local_api_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <ctime>
#include <iostream>
#include <map>
#include <memory>

namespace tolvic {
namespace {

using test::compactJson;
using test::conversationAddedPayload;
using test::PeerProcess;
using test::quoted;

const QString kPassword = QStringLiteral("pass word 1");

// The machine's monotonic clock in milliseconds, as the peers tell their times.
double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class LocalFailuresTest : public test::SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob")}, QStringLiteral("Faults"), kPassword);
    }

    void TearDown() override
    {
        for (auto &[name, peer] : peers) {
            if (HasFailure())
                std::cerr << "---- " << name.toStdString() << " ----\n" << peer->output().right(20000).toStdString() << "\n";
            peer->quit();
        }
    }

    PeerProcess &startPeer(const QString &name, const QStringList &extra = {})
    {
        peers.erase(name);
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base, extra);
        const QJsonObject ready = peer->start(60000);
        EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"))
            << name.toStdString() << ": " << peer->output().toStdString();
        PeerProcess &ref = *peer;
        peers[name] = std::move(peer);
        return ref;
    }

    // A new peer of that user, signed in.
    PeerProcess &signedInPeer(const QString &name)
    {
        PeerProcess &peer = startPeer(name);
        const QJsonObject signedIn =
            peer.command(QStringLiteral("sign-in %1 %2").arg(email(name), quoted(kPassword)), QStringLiteral("signIn"));
        EXPECT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << name.toStdString() << ": " << compactJson(signedIn).toStdString();
        deviceIds[name] = signedIn.value(QStringLiteral("deviceId")).toString();
        return peer;
    }

    // The one-to-one conversation of alice and bob, seen by the given peers; with a `groupName`, a
    // group of the two of that name and id.
    QString createConversation(const std::vector<PeerProcess *> &members, const QString &groupName = QString())
    {
        const bool group = !groupName.isEmpty();
        const QString conversationId = id(group ? groupName : QStringLiteral("ab"));
        const QString type = group ? QStringLiteral("GROUP") : QStringLiteral("COUPLED");
        const QStringList userIds{id(QStringLiteral("alice")), id(QStringLiteral("bob"))};
        QJsonObject seeded{{"id", conversationId}, {"conversationType", type}, {"participants", QJsonArray::fromStringList(userIds)}};
        if (group) {
            seeded.insert(QStringLiteral("name"), groupName);
            seeded.insert(QStringLiteral("admins"), QJsonArray{userIds.first()});
        }
        server.seed(QJsonObject{{"conversations", QJsonArray{seeded}}});
        const QJsonObject payload = conversationAddedPayload(server.state(), conversationId, type, userIds, groupName);
        for (const QString &userId : userIds)
            server.control("POST", QStringLiteral("events"),
                           QJsonObject{{"userId", userId}, {"type", "CONVERSATION_added"}, {"payload", compactJson(payload)}});
        const QString lastMember = conversationId + QLatin1Char('_') + userIds.last();
        for (PeerProcess *peer : members) {
            const QJsonObject rows =
                peer->seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"),
                                               [&](const QJsonArray &rows) {
                                                   for (const auto &row : rows) {
                                                       if (row.toObject().value(QStringLiteral("id")).toString() == lastMember)
                                                           return true;
                                                   }
                                                   return false;
                                               }),
                           60000);
            EXPECT_FALSE(rows.isEmpty()) << peer->name().toStdString() << " never saw the conversation";
        }
        return conversationId;
    }

    QString send(PeerProcess &peer, const QString &conversationId, const QString &text)
    {
        const QJsonObject sent = peer.command(
            QStringLiteral("send %1 %2").arg(conversationId, quoted(compactJson(QJsonObject{{"text", text}}))), QStringLiteral("send"));
        EXPECT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << peer.name().toStdString() << ": " << compactJson(sent).toStdString();
        return sent.value(QStringLiteral("messageId")).toString();
    }

    void waitIdle(PeerProcess &peer)
    {
        EXPECT_TRUE(
            peer.command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString() << " still has queued messages";
    }

    // The events queued for a device on the server.
    QJsonArray queueOf(const QString &deviceId)
    {
        return server.state().value(QStringLiteral("queues")).toObject().value(deviceId).toArray();
    }
    int queuedOfType(const QString &deviceId, const QString &type)
    {
        int count = 0;
        for (const auto &event : queueOf(deviceId))
            count += event.toObject().value(QStringLiteral("type")).toString() == type ? 1 : 0;
        return count;
    }

    // The server's log entries of the deliveries of one message (AddMessageMutation), in order.
    QList<QJsonObject> deliveriesOf(const QString &messageId)
    {
        QList<QJsonObject> found;
        for (const auto &value : server.requestLog()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("operationName")).toString() == QLatin1String("AddMessageMutation")
                && entry.value(QStringLiteral("variables")).toObject().value(QStringLiteral("messageId")).toString() == messageId)
                found << entry;
        }
        return found;
    }
    static QDateTime timeOf(const QJsonObject &entry)
    {
        return QDateTime::fromString(entry.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    }

    // The database file of a user in a peer's support directory.
    static QString databasePath(const PeerProcess &peer, const QString &userId)
    {
        const nlohmann::ordered_json env = nlohmann::ordered_json::parse(loadAssetText(QStringLiteral("env/prod.json")).toStdString());
        const QString envName = QString::fromStdString(env.at("ENV_NAME").get<std::string>());
        return QDir(peer.supportDir()).filePath(DatabaseFile::fileName(envName, userId));
    }

    std::map<QString, std::unique_ptr<PeerProcess>> peers;
    std::map<QString, QString> deviceIds;
};

// Every message that reaches the device while its database is held by another connection (each
// write waits 5 s, then fails) is stored once the database is free again: none is acknowledged
// unstored. TOLVIC_E2E_LOCK_SECONDS holds it longer (30 s reach the old give-up after five tries).
TEST_F(LocalFailuresTest, MessagesArrivingWhileTheDatabaseIsLockedAreAllStoredOnceAfterwards)
{
    PeerProcess &a = signedInPeer(QStringLiteral("alice"));
    PeerProcess &b = signedInPeer(QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = createConversation({&a, &b});
    ASSERT_FALSE(HasFailure());

    const int lockSeconds =
        qEnvironmentVariableIsSet("TOLVIC_E2E_LOCK_SECONDS") ? qEnvironmentVariableIntValue("TOLVIC_E2E_LOCK_SECONDS") : 10;
    sqlite3 *locker = nullptr;
    ASSERT_EQ(sqlite3_open_v2(qPrintable(databasePath(b, id(QStringLiteral("bob")))), &locker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(locker, 10000);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(locker);
    QElapsedTimer held;
    held.start();

    QSet<QString> sent;
    for (int i = 0; i < 20; ++i)
        sent.insert(send(a, ab, QStringLiteral("while locked %1").arg(i)));
    waitIdle(a);
    test::processEventsUntil([] { return false; }, int(std::max<qint64>(0, lockSeconds * 1000 - held.elapsed())));
    EXPECT_GE(held.elapsed(), lockSeconds * 1000);
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);

    const QJsonObject received = b.command(QStringLiteral("receive %1 20 90000").arg(ab), QStringLiteral("receive"), 100000);
    EXPECT_TRUE(received.value(QStringLiteral("ok")).toBool()) << "bob has " << received.value(QStringLiteral("messages")).toArray().size();
    QSet<QString> stored;
    for (const auto &value : received.value(QStringLiteral("messages")).toArray())
        stored.insert(value.toObject().value(QStringLiteral("id")).toString());
    EXPECT_EQ(stored, sent);
    EXPECT_EQ(received.value(QStringLiteral("messages")).toArray().size(), 20);
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return queuedOfType(deviceIds[QStringLiteral("bob")], QStringLiteral("MESSAGE_added")) == 0; }, 30000))
        << "every message event was acknowledged once stored";
    EXPECT_FALSE(b.output().contains("Giving up on sync event"));
}

// Events queued while the realtime socket was down send no frame: the socket's return itself
// fetches them.
TEST_F(LocalFailuresTest, EventsQueuedWhileTheSocketWasDownArriveOnItsReturnWithoutAFrame)
{
    PeerProcess &a = signedInPeer(QStringLiteral("alice"));
    PeerProcess &b = signedInPeer(QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = createConversation({&a, &b});
    ASSERT_FALSE(HasFailure());
    const QString bobDevice = deviceIds[QStringLiteral("bob")];
    ASSERT_TRUE(test::processEventsUntil([&] { return server.connectedSockets(bobDevice) == 1; }, 20000));

    // Down until the messages are queued: every reconnection is refused meanwhile.
    server.holdSocketsDown();
    ASSERT_EQ(server.dropSockets(bobDevice), 1);
    for (int i = 0; i < 3; ++i)
        send(a, ab, QStringLiteral("while away %1").arg(i));
    waitIdle(a);
    ASSERT_TRUE(test::processEventsUntil([&] { return queuedOfType(bobDevice, QStringLiteral("MESSAGE_added")) == 3; }, 30000));
    EXPECT_EQ(server.connectedSockets(bobDevice), 0);

    // The socket's return is what fetches them: nothing else wakes bob's sync here, so without
    // that fetch they would stay on the server, until the sync loop's back-off or some later wake
    // (which may take up to 30 s). Both times are taken in bob's process: when his socket was
    // seen connected again, and when the last message was seen stored (a loaded machine that is
    // slow to reconnect, or slow to tell this process, does not count).
    const qsizetype mark = b.events().size();
    ASSERT_TRUE(b.command(QStringLiteral("watch-socket 120000"), QStringLiteral("watch-socket")).value(QStringLiteral("ok")).toBool());
    b.send(QStringLiteral("wait-message %1 %2 120000").arg(ab, quoted(QStringLiteral("while away 2"))));
    ASSERT_FALSE(b.seenFrom(mark, PeerProcess::named(QStringLiteral("wait-message-started")), 60000).isEmpty());
    server.acceptSockets();
    const QJsonObject connected = b.seenFrom(
        mark,
        [](const QJsonObject &event) {
            return event.value(QStringLiteral("event")).toString() == QLatin1String("socket")
                   && event.value(QStringLiteral("connected")).toBool();
        },
        120000);
    ASSERT_FALSE(connected.isEmpty()) << "bob's socket never came back";
    const QJsonObject stored = b.seenFrom(mark, PeerProcess::named(QStringLiteral("wait-message")), 130000);
    ASSERT_TRUE(stored.value(QStringLiteral("ok")).toBool()) << "the last message never arrived";
    const double afterMs = stored.value(QStringLiteral("storedAtMs")).toDouble() - connected.value(QStringLiteral("atMs")).toDouble();
    std::cout << "The messages were stored " << afterMs << " ms after the socket came back\n";
    EXPECT_LT(afterMs, 10000.0) << "the messages came, but not with the socket's return";
    const QJsonObject received = b.command(QStringLiteral("receive %1 3 30000").arg(ab), QStringLiteral("receive"), 40000);
    EXPECT_TRUE(received.value(QStringLiteral("ok")).toBool())
        << "bob has " << received.value(QStringLiteral("messages")).toArray().size() << " of 3 messages";
}

// A stored sign-in whose database file is no database must not end every later start: the start
// undoes it and lands on the sign-in route, and the program ends normally.
TEST_F(LocalFailuresTest, AStoredSignInWhoseDatabaseIsGarbageLandsOnSignInAndEndsNormally)
{
    {
        PeerProcess &earlier = signedInPeer(QStringLiteral("alice"));
        ASSERT_FALSE(HasFailure());
        const QString path = databasePath(earlier, id(QStringLiteral("alice")));
        EXPECT_EQ(earlier.quit(), 0);
        peers.erase(QStringLiteral("alice"));
        for (const QString &side : {QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(path + side);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(16384, '\x5a'));
    }

    PeerProcess &a = startPeer(QStringLiteral("alice"), {QStringLiteral("--app-start")});
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(a.seen(PeerProcess::named(QStringLiteral("ready")), 0).value(QStringLiteral("signedIn")).toBool());
    EXPECT_EQ(a.seen(PeerProcess::named(QStringLiteral("rootView")), 0).value(QStringLiteral("route")).toString(),
              QStringLiteral("/login"));
    EXPECT_TRUE(a.output().contains("The stored sign-in could not be resumed"));
    EXPECT_EQ(a.quit(), 0);
    peers.erase(QStringLiteral("alice"));
}

// A server that names another sender (here the signed-in user herself) for a message of bob's
// device: refused before it is read, nothing stored; bob's next honest message arrives as ever.
TEST_F(LocalFailuresTest, AMessageWhoseEventNamesAnotherSenderThanItsDevicesUserIsRefused)
{
    PeerProcess &a = signedInPeer(QStringLiteral("alice"));
    PeerProcess &b = signedInPeer(QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = createConversation({&a, &b});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(a.quit(), 0);
    peers.erase(QStringLiteral("alice"));

    const QString aliceDevice = deviceIds[QStringLiteral("alice")];
    const QString forgedId = send(b, ab, QStringLiteral("forged words"));
    waitIdle(b);
    ASSERT_TRUE(test::processEventsUntil([&] { return queuedOfType(aliceDevice, QStringLiteral("MESSAGE_added")) == 1; }, 10000));
    for (const auto &value : queueOf(aliceDevice)) {
        const QJsonObject event = value.toObject();
        if (event.value(QStringLiteral("type")).toString() != QLatin1String("MESSAGE_added"))
            continue;
        QJsonObject payload = QJsonDocument::fromJson(event.value(QStringLiteral("payload")).toString().toUtf8()).object();
        ASSERT_EQ(payload.value(QStringLiteral("messageId")).toString(), forgedId);
        payload.insert(QStringLiteral("senderId"), id(QStringLiteral("alice")));
        server.control(
            "POST", QStringLiteral("events/rewrite"),
            QJsonObject{{"deviceId", aliceDevice}, {"eventId", event.value(QStringLiteral("id"))}, {"payload", compactJson(payload)}});
    }

    PeerProcess &again = startPeer(QStringLiteral("alice"));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(test::processEventsUntil([&] { return queuedOfType(aliceDevice, QStringLiteral("MESSAGE_added")) == 0; }, 30000))
        << "the forged event is refused and acknowledged";
    const QJsonObject none = again.command(QStringLiteral("messages %1").arg(ab), QStringLiteral("messages"));
    EXPECT_EQ(none.value(QStringLiteral("messages")).toArray().size(), 0);
    EXPECT_TRUE(again.output().contains(
        QStringLiteral("Refused message %1 from device %2").arg(forgedId, deviceIds[QStringLiteral("bob")]).toUtf8()));

    const QString honest = send(b, ab, QStringLiteral("honest words"));
    const QJsonObject received = again.command(QStringLiteral("receive %1 1 60000").arg(ab), QStringLiteral("receive"), 70000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool());
    const QJsonObject message = received.value(QStringLiteral("messages")).toArray().first().toObject();
    EXPECT_EQ(message.value(QStringLiteral("id")).toString(), honest);
    EXPECT_EQ(message.value(QStringLiteral("sender_id")).toString(), id(QStringLiteral("bob")));
    EXPECT_EQ(message.value(QStringLiteral("text")).toString(), QStringLiteral("honest words"));
}

// The status alice's device shows for bob's device (-1 sending, 0 read, 1 sent or delivered).
int recipientStatusOn(PeerProcess &peer, const QString &messageId, const QString &deviceId)
{
    const QJsonObject shown = peer.command(QStringLiteral("show %1").arg(messageId), QStringLiteral("show"));
    for (const auto &value : shown.value(QStringLiteral("message")).toObject().value(QStringLiteral("recipients")).toArray()) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("device_id")).toString() == deviceId)
            return row.value(QStringLiteral("status")).toInt(-2);
    }
    return -2;
}

// Bob reads alice's message before the server's answer to her send has come back: her device
// applies bob's read receipt first and the send's own commit after it. The message stays read.
TEST_F(LocalFailuresTest, AMessageReadBeforeTheAnswerToItsSendArrivesStaysRead)
{
    PeerProcess &a = signedInPeer(QStringLiteral("alice"));
    PeerProcess &b = signedInPeer(QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = createConversation({&a, &b});
    ASSERT_FALSE(HasFailure());
    const QString bobDevice = deviceIds[QStringLiteral("bob")];

    // The message reaches bob's queue at once; the answer to alice waits for the release.
    server.armRule(QJsonObject{{"operation", "AddMessageMutation"}, {"hold", true}, {"variables", QJsonObject{{"deviceId", bobDevice}}}});
    const QString messageId = send(a, ab, QStringLiteral("read before answered"));
    ASSERT_TRUE(test::processEventsUntil([&] { return server.state().value(QStringLiteral("held")).toInt() >= 1; }, 30000));
    const QJsonObject received = b.command(QStringLiteral("receive %1 1 30000").arg(ab), QStringLiteral("receive"), 40000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(b.command(QStringLiteral("read %1").arg(messageId), QStringLiteral("read")).value(QStringLiteral("ok")).toBool());
    const QJsonObject read =
        a.command(QStringLiteral("wait-recipient %1 %2 0 30000").arg(messageId, bobDevice), QStringLiteral("wait-recipient"), 40000);
    ASSERT_TRUE(read.value(QStringLiteral("ok")).toBool()) << "alice never learnt of the read: " << compactJson(read).toStdString();

    server.control("POST", QStringLiteral("release"));
    waitIdle(a);
    EXPECT_EQ(recipientStatusOn(a, messageId, bobDevice), 0) << "the send committed after the read turned the row back";
}

// Alice's link to the server goes down, she sends, it comes back: the message goes out on its
// own (the socket's return and the worker's back-off), no second message needed.
TEST_F(LocalFailuresTest, AMessageSentWhileTheServerIsAwayGoesOutOnceItIsBack)
{
    PeerProcess &a = signedInPeer(QStringLiteral("alice"));
    PeerProcess &b = signedInPeer(QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = createConversation({&a, &b});
    ASSERT_FALSE(HasFailure());
    const QString aliceDevice = deviceIds[QStringLiteral("alice")];
    const QString bobDevice = deviceIds[QStringLiteral("bob")];
    ASSERT_TRUE(test::processEventsUntil([&] { return server.connectedSockets(aliceDevice) == 1; }, 20000));

    server.control("POST", QStringLiteral("outage"), QJsonObject{{"deviceId", aliceDevice}, {"down", true}});
    const QString messageId = send(a, ab, QStringLiteral("while the server is away"));
    // Her worker tried and kept the message.
    ASSERT_TRUE(test::processEventsUntil([&] { return a.output().contains("Error while processing message to"); }, 30000));
    EXPECT_EQ(recipientStatusOn(a, messageId, bobDevice), -1);

    server.control("POST", QStringLiteral("outage"), QJsonObject{{"deviceId", aliceDevice}, {"down", false}});
    const QJsonObject received = b.command(QStringLiteral("receive %1 1 60000").arg(ab), QStringLiteral("receive"), 70000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool()) << "bob never got the message sent while the server was away";
    EXPECT_EQ(received.value(QStringLiteral("messages")).toArray().first().toObject().value(QStringLiteral("id")).toString(), messageId);
    const QJsonObject sent =
        a.command(QStringLiteral("wait-recipient %1 %2 1 30000").arg(messageId, bobDevice), QStringLiteral("wait-recipient"), 40000);
    EXPECT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();
}

// A server that queues a message event of about 50 MB in front of a text (its answer to the fetch is
// about 52 MB, and on a loaded machine the server is silent for many seconds before it begins):
// the large event is acknowledged unread with a log line and the text behind it arrives. The
// budget is generous for a loaded machine; the time it took is printed.
TEST_F(LocalFailuresTest, ATextBehindAFiftyMegabyteEventArrives)
{
    PeerProcess &a = signedInPeer(QStringLiteral("alice"));
    PeerProcess &b = signedInPeer(QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = createConversation({&a, &b});
    ASSERT_FALSE(HasFailure());
    const QString bobDevice = deviceIds[QStringLiteral("bob")];

    const QJsonObject payload{{"conversationId", ab},
                              {"message", "large"},
                              {"messageId", id(QStringLiteral("large"))},
                              {"senderId", id(QStringLiteral("alice"))},
                              {"senderDeviceId", deviceIds[QStringLiteral("alice")]},
                              {"keyType", 1}};
    const QJsonObject injected = server.control(
        "POST", QStringLiteral("events"),
        QJsonObject{
            {"deviceId", bobDevice}, {"type", "MESSAGE_added"}, {"payload", payload}, {"pad", 26 * 1024 * 1024}, {"padKey", "message"}});
    const QString largeId = injected.value(QStringLiteral("events")).toArray().first().toObject().value(QStringLiteral("id")).toString();
    ASSERT_FALSE(largeId.isEmpty()) << compactJson(injected).toStdString();

    QElapsedTimer since;
    since.start();
    const QString text = send(a, ab, QStringLiteral("behind the large event"));
    const int budgetMs = 240000;
    const QJsonObject received =
        b.command(QStringLiteral("receive %1 1 %2").arg(ab).arg(budgetMs), QStringLiteral("receive"), budgetMs + 20000);
    const qint64 tookMs = since.elapsed();
    std::cout << "The text behind the 50 MB event arrived after " << tookMs << " ms\n";
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool()) << "no text " << tookMs << " ms after it was sent";
    const QJsonArray messages = received.value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.first().toObject().value(QStringLiteral("id")).toString(), text);
    EXPECT_EQ(messages.first().toObject().value(QStringLiteral("text")).toString(), QStringLiteral("behind the large event"));
    EXPECT_TRUE(b.output().contains(QStringLiteral("Skipping unreadable sync event with id: %1").arg(largeId).toUtf8()));
    ASSERT_TRUE(test::processEventsUntil([&] { return queuedOfType(bobDevice, QStringLiteral("MESSAGE_added")) == 0; }, 30000))
        << "the large event is acknowledged";
}

// The server takes the delivery of alice's 1 MiB text in a group whole and never answers it (a
// hung back end). The short text she writes afterwards to bob in their one-to-one conversation,
// to the same device over the same fresh session (both pre-key messages, the later one reaching
// bob first), is stored on his device within 10 s of its writing. A later text of the group waits
// behind the held one (a conversation keeps its order), and once the server answers again both
// are delivered and bob reads them.
TEST_F(LocalFailuresTest, AHeldDeliveryHoldsOnlyItsConversationAndATextToAnotherGoesOutAtOnce)
{
    PeerProcess &a = signedInPeer(QStringLiteral("alice"));
    PeerProcess &b = signedInPeer(QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = createConversation({&a, &b});
    const QString crew = createConversation({&a, &b}, QStringLiteral("crew"));
    ASSERT_FALSE(HasFailure());
    const QString aliceDevice = deviceIds[QStringLiteral("alice")];
    const QString bobDevice = deviceIds[QStringLiteral("bob")];

    server.armRule(QJsonObject{{"operation", "AddMessageMutation"},
                               {"deviceId", aliceDevice},
                               {"variables", QJsonObject{{"conversationId", crew}}},
                               {"silent", true},
                               {"count", 1000}});
    const QString large = QStringLiteral("large ") + QString(1024 * 1024, QLatin1Char('L'));
    const QString largeId = send(a, crew, large);
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            const QList<QJsonObject> tries = deliveriesOf(largeId);
            return !tries.isEmpty() && tries.first().value(QStringLiteral("silenced")).toBool();
        },
        60000))
        << "the server never took the large text's delivery";
    const QString laterId = send(a, crew, QStringLiteral("after the large one"));

    // (bob runs one command at a time: his wait is live before alice writes.)
    const qsizetype mark = b.events().size();
    b.send(QStringLiteral("wait-message %1 %2 60000").arg(ab, quoted(QStringLiteral("short one"))));
    const QJsonObject live = b.seenFrom(mark, PeerProcess::named(QStringLiteral("wait-message-started")), 60000);
    ASSERT_TRUE(live.value(QStringLiteral("ok")).toBool()) << compactJson(live).toStdString();
    const double writtenAt = monotonicMs();
    const QString shortId = send(a, ab, QStringLiteral("short one"));
    const QJsonObject stored = b.seenFrom(mark, PeerProcess::named(QStringLiteral("wait-message")), 70000);
    ASSERT_TRUE(stored.value(QStringLiteral("ok")).toBool()) << "the short text never reached bob while the large one was held";
    EXPECT_EQ(stored.value(QStringLiteral("messageId")).toString(), shortId);
    const double tookMs = stored.value(QStringLiteral("storedAtMs")).toDouble() - writtenAt;
    std::cout << "The short text was stored on bob's device " << tookMs << " ms after it was written\n";
    EXPECT_LE(tookMs, 10000.0);

    // Both went over one session as pre-key messages, the short one first.
    const QList<QJsonObject> shortTries = deliveriesOf(shortId);
    ASSERT_FALSE(shortTries.isEmpty());
    const QJsonObject shortSent = shortTries.first().value(QStringLiteral("variables")).toObject();
    const QJsonObject largeSent = deliveriesOf(largeId).first().value(QStringLiteral("variables")).toObject();
    EXPECT_EQ(shortSent.value(QStringLiteral("sessionId")).toString(), largeSent.value(QStringLiteral("sessionId")).toString());
    EXPECT_EQ(shortSent.value(QStringLiteral("keyType")).toInt(-1), 0);
    EXPECT_EQ(largeSent.value(QStringLiteral("keyType")).toInt(-1), 0);

    // The server answers again: the held text goes out, then the group's later one.
    server.control("POST", QStringLiteral("fail/clear"));
    for (const QString &messageId : {largeId, laterId}) {
        const QJsonObject delivered =
            a.command(QStringLiteral("wait-recipient %1 %2 1 60000").arg(messageId, bobDevice), QStringLiteral("wait-recipient"), 70000);
        EXPECT_TRUE(delivered.value(QStringLiteral("ok")).toBool()) << compactJson(delivered).toStdString();
    }
    const QJsonObject received = b.command(QStringLiteral("receive %1 2 60000").arg(crew), QStringLiteral("receive"), 70000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool()) << "bob cannot read the group's texts";
    QSet<QString> texts;
    for (const auto &message : received.value(QStringLiteral("messages")).toArray())
        texts.insert(message.toObject().value(QStringLiteral("text")).toString());
    EXPECT_EQ(texts, (QSet<QString>{large, QStringLiteral("after the large one")}));
    const auto firstAnswered = [&](const QString &messageId) {
        for (const QJsonObject &entry : deliveriesOf(messageId)) {
            if (entry.value(QStringLiteral("status")).toInt() == 200)
                return entry.value(QStringLiteral("seq")).toInt();
        }
        return -1;
    };
    const QList<QJsonObject> laterTries = deliveriesOf(laterId);
    ASSERT_FALSE(laterTries.isEmpty());
    EXPECT_GT(firstAnswered(largeId), 0);
    EXPECT_LT(firstAnswered(largeId), laterTries.first().value(QStringLiteral("seq")).toInt())
        << "the group's later text went out before the held one";
}

// The user's own small send, taken by the server and never answered, is given up and sent again
// within 15 s: on a fresh client, and after a history of ten dribbled answers (each abandoned,
// one after another) followed by normal ones.
class HeldSendTest : public LocalFailuresTest {
protected:
    // Alice's sync loop fetches ten times in a row an answer that comes at half a byte a second
    // (each abandoned after its window; a frame on her socket wakes the next fetch at once), then
    // once normally.
    void dribbledHistory(const QString &aliceDevice)
    {
        ASSERT_TRUE(test::processEventsUntil([&] { return server.connectedSockets(aliceDevice) == 1; }, 30000));
        server.armRule(QJsonObject{{"operation", "SyncEventsQuery"}, {"deviceId", aliceDevice}, {"dribbleMs", 2000}, {"count", 10}});
        const QString wake =
            compactJson(QJsonObject{{"id", "wake"}, {"type", "DEVICE_history"}, {"deviceId", aliceDevice}, {"payload", "{}"}});
        // Only alice's peer runs meanwhile: a SyncEventsQuery after her tenth dribbled one is hers.
        const auto normalAfterTen = [&] {
            int dribbled = 0;
            for (const auto &value : server.requestLog()) {
                const QJsonObject entry = value.toObject();
                if (entry.value(QStringLiteral("operationName")).toString() != QLatin1String("SyncEventsQuery"))
                    continue;
                if (entry.value(QStringLiteral("dribbled")).toBool()) {
                    dribbled += entry.value(QStringLiteral("deviceId")).toString() == aliceDevice ? 1 : 0;
                } else if (dribbled == 10 && entry.value(QStringLiteral("status")).toInt() == 200) {
                    return true;
                }
            }
            return false;
        };
        QElapsedTimer timer;
        timer.start();
        while (!normalAfterTen() && timer.elapsed() < 240000) {
            server.sendFrame(aliceDevice, wake);
            test::processEventsUntil(normalAfterTen, 1000);
        }
        ASSERT_TRUE(normalAfterTen()) << "no ten dribbled answers and a normal one in " << timer.elapsed() << " ms";
        std::cout << "The history took " << timer.elapsed() << " ms\n";
    }

    void heldSendIsSentAgain(bool afterHistory)
    {
        PeerProcess &a = signedInPeer(QStringLiteral("alice"));
        ASSERT_FALSE(HasFailure());
        const QString aliceDevice = deviceIds[QStringLiteral("alice")];
        if (afterHistory)
            ASSERT_NO_FATAL_FAILURE(dribbledHistory(aliceDevice));
        PeerProcess &b = signedInPeer(QStringLiteral("bob"));
        ASSERT_FALSE(HasFailure());
        const QString ab = createConversation({&a, &b});
        ASSERT_FALSE(HasFailure());
        // Normal answers: a first message.
        send(a, ab, QStringLiteral("a normal one"));
        waitIdle(a);

        server.armRule(QJsonObject{{"operation", "AddMessageMutation"},
                                   {"deviceId", aliceDevice},
                                   {"variables", QJsonObject{{"conversationId", ab}}},
                                   {"silent", true}});
        const QString heldId = send(a, ab, QStringLiteral("held small"));
        const QJsonObject stored = b.command(QStringLiteral("wait-message %1 %2 60000").arg(ab, quoted(QStringLiteral("held small"))),
                                             QStringLiteral("wait-message"), 70000);
        ASSERT_TRUE(stored.value(QStringLiteral("ok")).toBool()) << "the held send was never sent again";
        const QList<QJsonObject> tries = deliveriesOf(heldId);
        ASSERT_GE(tries.size(), 2);
        EXPECT_TRUE(tries.first().value(QStringLiteral("silenced")).toBool());
        const qint64 againMs = timeOf(tries.first()).msecsTo(timeOf(tries.at(1)));
        std::cout << "The held send was sent again " << againMs << " ms after the server took it\n";
        EXPECT_LE(againMs, 15000);
    }
};

TEST_F(HeldSendTest, AnUnansweredSendIsSentAgainWithinFifteenSecondsOnAFreshClient)
{
    heldSendIsSentAgain(false);
}

TEST_F(HeldSendTest, AnUnansweredSendIsSentAgainWithinFifteenSecondsAfterTenDribbledAnswers)
{
    heldSendIsSentAgain(true);
}

} // namespace
} // namespace tolvic
