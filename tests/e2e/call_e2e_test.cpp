// Calls between real peers on the local API server: ringing, accepting (the call pages connect in
// their helper processes with Chromium's fake devices), declining, busy, and a forged ring.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <map>
#include <memory>

namespace tolvic {
namespace {

using test::PeerProcess;
using test::compactJson;
using test::conversationAddedPayload;
using test::quoted;

// One the sign-in screen accepts (a symbol among letters and digits).
const QString kPassword = QStringLiteral("Call#pass1");

// Alice, Bob and Carol with a peer each; Mallory signs in too. "ab" and "cb" are one-to-one
// conversations of Alice and Bob and of Carol and Bob; "mb" is a group of Mallory and Bob.
class CallE2eTest : public test::SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        // The call pages' browser: fake camera and microphone, no sandbox (the tests run as root).
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream --disable-gpu");
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol"), QStringLiteral("mallory")}, QStringLiteral("Call"),
                    kPassword);
    }

    PeerProcess &startPeer(const QString &name)
    {
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base);
        const QJsonObject ready = peer->start(60000);
        EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready")) << peer->output().toStdString();
        const QJsonObject signedIn = peer->command(QStringLiteral("sign-in %1 %2").arg(email(name), quoted(kPassword)), QStringLiteral("signIn"));
        EXPECT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
        deviceIds[name] = signedIn.value(QStringLiteral("deviceId")).toString();
        PeerProcess &ref = *peer;
        peers[name] = std::move(peer);
        return ref;
    }

    // A conversation on the server, announced to its members, and seen by the given peers.
    void createConversation(const QString &conversationId, const QString &type, const QStringList &names)
    {
        QStringList userIds;
        for (const QString &name : names)
            userIds << id(name);
        server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversationId}, {"conversationType", type},
                                                                         {"participants", QJsonArray::fromStringList(userIds)}}}}});
        const QJsonObject payload = conversationAddedPayload(server.state(), conversationId, type, userIds, QString());
        for (const QString &userId : userIds)
            server.control("POST", QStringLiteral("events"), QJsonObject{{"userId", userId}, {"type", "CONVERSATION_added"}, {"payload", compactJson(payload)}});
        const QString lastMember = conversationId + QLatin1Char('_') + userIds.last();
        for (const QString &name : names) {
            if (!peers.count(name))
                continue;
            const QJsonObject rows = peers[name]->seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"), [&](const QJsonArray &rows) {
                for (const auto &row : rows) {
                    if (row.toObject().value(QStringLiteral("id")).toString() == lastMember)
                        return true;
                }
                return false;
            }),
                                                       60000);
            EXPECT_FALSE(rows.isEmpty()) << name.toStdString() << " never saw " << conversationId.toStdString();
        }
    }

    static PeerProcess::Match phase(const QString &name)
    {
        return [name](const QJsonObject &event) {
            return event.value(QStringLiteral("event")).toString() == QLatin1String("call") && event.value(QStringLiteral("phase")).toString() == name;
        };
    }

    // The call records of a conversation once `count` messages are there.
    QList<QJsonObject> callRecords(PeerProcess &peer, const QString &conversationId, int count)
    {
        const QJsonObject event = peer.command(QStringLiteral("receive %1 %2 60000").arg(conversationId).arg(count), QStringLiteral("receive"), 70000);
        EXPECT_TRUE(event.value(QStringLiteral("ok")).toBool()) << peer.name().toStdString() << ": " << compactJson(event).toStdString() << "\n"
                                                                << peer.output().right(3000).toStdString();
        QList<QJsonObject> records;
        for (const auto &value : event.value(QStringLiteral("messages")).toArray()) {
            if (value.toObject().contains(QStringLiteral("call")))
                records.append(value.toObject().value(QStringLiteral("call")).toObject());
        }
        return records;
    }

    std::map<QString, std::unique_ptr<PeerProcess>> peers;
    std::map<QString, QString> deviceIds;
};

TEST_F(CallE2eTest, AVideoCallConnectsBothPagesAndBothSidesKeepItsRecord)
{
    PeerProcess &alice = startPeer(QStringLiteral("alice"));
    PeerProcess &bob = startPeer(QStringLiteral("bob"));
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});

    alice.send(QStringLiteral("call %1 video").arg(ab));
    EXPECT_FALSE(alice.waitFor(phase(QStringLiteral("outgoing"))).isEmpty());
    const QJsonObject ringing = bob.waitFor(phase(QStringLiteral("incoming")));
    ASSERT_FALSE(ringing.isEmpty()) << bob.output().right(4000).toStdString();
    EXPECT_EQ(ringing.value(QStringLiteral("peerName")).toString(), QStringLiteral("Alice Call"));
    EXPECT_TRUE(ringing.value(QStringLiteral("isVideoCall")).toBool());

    bob.send(QStringLiteral("accept"));
    const QJsonObject bobConnected = bob.waitFor(phase(QStringLiteral("connected")), 60000);
    const QJsonObject aliceConnected = alice.waitFor(phase(QStringLiteral("connected")), 60000);
    ASSERT_FALSE(bobConnected.isEmpty()) << bob.output().right(6000).toStdString();
    ASSERT_FALSE(aliceConnected.isEmpty()) << alice.output().right(6000).toStdString();

    // About three seconds of call, then Alice hangs up.
    const QJsonObject third = alice.waitFor(
        [](const QJsonObject &event) { return event.value(QStringLiteral("event")).toString() == QLatin1String("call") && event.value(QStringLiteral("connectedSeconds")).toInt() >= 3; },
        10000);
    EXPECT_FALSE(third.isEmpty());
    alice.send(QStringLiteral("end"));
    EXPECT_FALSE(alice.waitFor(phase(QString())).isEmpty());
    EXPECT_FALSE(bob.waitFor(phase(QString()), 30000).isEmpty());

    for (PeerProcess *peer : {&alice, &bob}) {
        SCOPED_TRACE(peer->name().toStdString());
        const QList<QJsonObject> records = callRecords(*peer, ab, 1);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].value(QStringLiteral("reason")).toString(), QStringLiteral("completed"));
        EXPECT_EQ(records[0].value(QStringLiteral("is_video_call")).toInt(), 1);
        const int duration = records[0].value(QStringLiteral("duration")).toInt();
        EXPECT_GE(duration, 2500);
        EXPECT_LE(duration, 6000);
    }
}

TEST_F(CallE2eTest, DeclinedBusyAndForgedCalls)
{
    PeerProcess &alice = startPeer(QStringLiteral("alice"));
    PeerProcess &bob = startPeer(QStringLiteral("bob"));
    PeerProcess &carol = startPeer(QStringLiteral("carol"));
    PeerProcess &mallory = startPeer(QStringLiteral("mallory"));
    const QString ab = id(QStringLiteral("ab"));
    const QString cb = id(QStringLiteral("cb"));
    const QString mb = id(QStringLiteral("mb"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});
    createConversation(cb, QStringLiteral("COUPLED"), {QStringLiteral("carol"), QStringLiteral("bob")});
    createConversation(mb, QStringLiteral("GROUP"), {QStringLiteral("mallory"), QStringLiteral("bob")});

    // Bob declines: Alice records the rejection.
    alice.send(QStringLiteral("call %1 audio").arg(ab));
    ASSERT_FALSE(bob.waitFor(phase(QStringLiteral("incoming"))).isEmpty());
    bob.send(QStringLiteral("decline"));
    EXPECT_FALSE(alice.waitFor(phase(QString())).isEmpty());
    QList<QJsonObject> records = callRecords(alice, ab, 1);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value(QStringLiteral("reason")).toString(), QStringLiteral("rejected"));
    EXPECT_EQ(records[0].value(QStringLiteral("is_video_call")).toInt(), 0);
    EXPECT_EQ(callRecords(bob, ab, 1).value(0).value(QStringLiteral("reason")).toString(), QStringLiteral("rejected"));

    // Bob rings for Alice's next call; Carol's call meanwhile finds him busy.
    alice.send(QStringLiteral("call %1 audio").arg(ab));
    ASSERT_FALSE(bob.waitFor(phase(QStringLiteral("incoming"))).isEmpty());
    carol.send(QStringLiteral("call %1 video").arg(cb));
    EXPECT_FALSE(carol.waitFor(phase(QStringLiteral("busy"))).isEmpty());
    EXPECT_FALSE(carol.waitFor(phase(QString()), 10000).isEmpty());
    records = callRecords(carol, cb, 1);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value(QStringLiteral("reason")).toString(), QStringLiteral("busy"));
    alice.send(QStringLiteral("end"));
    EXPECT_FALSE(bob.waitFor(phase(QString())).isEmpty());

    // Mallory, who is in no one-to-one conversation with Bob, cannot make him ring: the server
    // refuses a conversation she is not in, and Bob drops a group or a conversation named falsely.
    const QString bobDevice = deviceIds.at(QStringLiteral("bob"));
    const auto forged = [&](const QString &conversationId) {
        QJsonObject signal{{"callId", "33333333-2222-4333-8444-555555555555"}, {"type", "incomingCall"}, {"callMode", "video"},
                           {"conversationId", ab}, {"callerUserId", id(QStringLiteral("alice"))}, {"callerName", "Alice Call"}};
        return mallory.command(QStringLiteral("call-signal %1 %2 %3").arg(conversationId, bobDevice, quoted(compactJson(signal))), QStringLiteral("call-signal"));
    };
    EXPECT_FALSE(forged(ab).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(forged(mb).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(bob.waitFor(phase(QStringLiteral("incoming")), 3000).isEmpty());
}

// Bob in the program's window: the overlay rings over his screen and he accepts with its button.
TEST_F(CallE2eTest, TheWindowRingsAndItsAcceptConnectsTheCall)
{
    PeerProcess &alice = startPeer(QStringLiteral("alice"));
    test::DriverProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
    ASSERT_FALSE(bob.start(120000).isEmpty()) << bob.output().right(4000).toStdString();
    ASSERT_TRUE(bob.signIn(email(QStringLiteral("bob")), kPassword));
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});

    alice.send(QStringLiteral("call %1 video").arg(ab));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" timeout=60000")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Alice Call\"")));
    ASSERT_TRUE(bob.did(QStringLiteral("click Accept role=Button")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" gone=1")));
    // Alice's page connects only with Bob's.
    ASSERT_FALSE(alice.waitFor(phase(QStringLiteral("connected")), 60000).isEmpty()) << bob.output().right(6000).toStdString();
    alice.waitFor(
        [](const QJsonObject &event) { return event.value(QStringLiteral("event")).toString() == QLatin1String("call") && event.value(QStringLiteral("connectedSeconds")).toInt() >= 3; },
        10000);
    alice.send(QStringLiteral("end"));
    const QList<QJsonObject> records = callRecords(alice, ab, 1);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value(QStringLiteral("reason")).toString(), QStringLiteral("completed"));
    EXPECT_EQ(records[0].value(QStringLiteral("is_video_call")).toInt(), 1);
    EXPECT_GE(records[0].value(QStringLiteral("duration")).toInt(), 2500);
    EXPECT_EQ(bob.quit(60000), 0);
}

} // namespace
} // namespace tolvic
