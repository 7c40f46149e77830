// The program in a network namespace of the test's own (tests/own_network.sh), where the test takes
// the default route away and gives it back while the program runs. Its local server listens on the
// namespace's loopback, which needs no route.

#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"
#include "support/own_network.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Route#pass1");
const QString kOffline = QStringLiteral("\"No network connection\"");

// What the program logged of its network: the lines that name it.
std::string networkLines(const PeerProcess &process)
{
    std::string lines;
    for (const QByteArray &line : process.output().split('\n')) {
        if (line.contains("etwork") || line.contains("WS "))
            lines += line.toStdString() + '\n';
    }
    return lines;
}

class OwnNetworkTest : public SharedServerTest {
protected:
    void SetUp() override
    {
        TOLVIC_SKIP_OUTSIDE_OWN_NETWORK();
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(server.start(60000)) << server.errorText().toStdString();
        base = server.baseUrl();
        tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
        ASSERT_TRUE(setDefaultRoute(true));
    }
};

// A network lost as on a laptop that leaves the office: the default route goes and the server
// stops answering (its link to alice is cut). The messages screen says so, and a message written
// meanwhile waits. The route comes back: the line goes at once, though the server is still away;
// the server comes back too: the message goes out, on its own. Then, with no route, a server that
// answers again counts as a network whatever the operating system says.
TEST_F(OwnNetworkTest, TheOfflineLineFollowsTheRouteWhileTheProgramRuns)
{
    seedCompany({QStringLiteral("alice"), QStringLiteral("bob")}, QStringLiteral("Route"), kPassword);
    DriverProcess alice(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
    std::unique_ptr<PeerProcess> bob;
    QString direct;
    startWindowBesidePeer(alice, QStringLiteral("alice"), bob, QStringLiteral("bob"), kPassword, direct);
    ASSERT_FALSE(HasFatalFailure());
    QString aliceDevice;
    for (const auto &device : server.state().value(QStringLiteral("devices")).toArray()) {
        if (device.toObject().value(QStringLiteral("userId")).toString() == id(QStringLiteral("alice")))
            aliceDevice = device.toObject().value(QStringLiteral("id")).toString();
    }
    ASSERT_FALSE(aliceDevice.isEmpty());
    const auto serverAway = [&](bool away) {
        server.control("POST", QStringLiteral("outage"), QJsonObject{{"deviceId", aliceDevice}, {"down", away}});
    };
    const QJsonObject hello =
        bob->command(QStringLiteral("send %1 %2").arg(direct, quoted(QStringLiteral("{\"text\":\"hello\"}"))), QStringLiteral("send"));
    ASSERT_TRUE(hello.value(QStringLiteral("ok")).toBool()) << compactJson(hello).toStdString();
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Route, 1 unread\" timeout=60000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Route, 1 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text hello role=StaticText in=Messages")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 gone=1").arg(kOffline)));

    serverAway(true);
    ASSERT_TRUE(setDefaultRoute(false));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text %1 timeout=60000").arg(kOffline))) << "the route went unnoticed:\n"
                                                                                       << networkLines(alice);
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"written without a route\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"written without a route\" Sending")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text %1 timeout=1").arg(kOffline)));

    ASSERT_TRUE(setDefaultRoute(true));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text %1 gone=1 timeout=60000").arg(kOffline))) << "the route's return went unnoticed:\n"
                                                                                              << networkLines(alice);
    serverAway(false);
    // Bob's hello and alice's answer.
    const QJsonObject received = bob->command(QStringLiteral("receive %1 2 120000").arg(direct), QStringLiteral("receive"), 130000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool()) << "the message written without a route never went out";
    QStringList texts;
    for (const auto &message : received.value(QStringLiteral("messages")).toArray())
        texts.append(message.toObject().value(QStringLiteral("text")).toString());
    EXPECT_TRUE(texts.contains(QStringLiteral("written without a route"))) << texts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(alice.did(QStringLiteral("wait-row Messages \"written without a route\" Sent timeout=60000")));

    serverAway(true);
    ASSERT_TRUE(setDefaultRoute(false));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 timeout=60000").arg(kOffline)));
    serverAway(false);
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text %1 gone=1 timeout=120000").arg(kOffline)))
        << "the server answered, yet the program still says there is no network:\n"
        << networkLines(alice);
    EXPECT_EQ(alice.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
