// The program's start in a real process against the local server: alice's device starts the way
// the program does (tolvic_peer --app-start, the screens left out) on a session bus of its own
// that a small fake notification daemon serves; bob is an ordinary peer process.

#include "peer_process.h"
#include "shared_server_test.h"

#include "support/local_api_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariantMap>

#include <iostream>
#include <map>
#include <memory>

namespace tolvic {
namespace {

using test::compactJson;
using test::conversationAddedPayload;
using test::fixtureServer;
using test::PeerProcess;
using test::quoted;

// The fixture launches a private D-Bus daemon as a child process and serves the notification
// interface on it from the test process itself. The peers are further processes: they find that
// bus through the environment, so the bus must be up before the first peer starts. Their Notify
// calls reach `calls` only while this process runs its event loop, which is why counts are read
// after pumping events. The single test drives alice and bob by commands, reads their reported
// events and compares running totals of messages and notifications, so its steps depend on each
// other's order.
const QString kPassword = QStringLiteral("pass word 1");
// Key of the connection in Qt's registry; connectToBus and disconnectFromBus must be given the
// same one.
const QString kDaemonConnection = QStringLiteral("fake-notification-daemon");

// The desktop's notification daemon as far as a test needs it: records every Notify.
class FakeNotificationDaemon : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One recorded notification. `id` is the number handed back to the caller, and a later
    // ActionInvoked signal must carry it to refer to this notification.
    struct Call {
        uint id = 0;
        QString appName;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    // Only ever appended to, so the counts the test compares are totals since the bus started, and
    // an entry's index is its id minus 100.
    std::vector<Call> calls;

public Q_SLOTS:
    // Callers on the bus reach this slot by its name and parameter types, so neither can change
    // freely. The unnamed uint (the id to replace) and int (the expiry) are ignored: a replacing
    // notification is recorded as one more call with a new id.
    uint Notify(const QString &appName, uint, const QString &icon, const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int)
    {
        // Taken before the push, so the first call gets 0 + 100 = 100 and the second 101.
        const uint id = static_cast<uint>(calls.size()) + 100;
        calls.push_back(Call{id, appName, icon, summary, body, actions, hints});
        return id;
    }
};

// Every text a Notify carried, hints included.
QStringList textsOf(const FakeNotificationDaemon::Call &call)
{
    QStringList texts{call.appName, call.icon, call.summary, call.body};
    texts += call.actions;
    // Keys are collected as well as values, so content is noticed in either; a value that has no
    // text form adds an empty string.
    for (auto it = call.hints.cbegin(); it != call.hints.cend(); ++it)
        texts << it.key() << it.value().toString();
    return texts;
}

class AppStartTest : public test::SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // checked here before the server is used.
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob")}, QStringLiteral("Start"), kPassword);
        startSessionBus();
    }

    // Takes things down against the order of their making: the peers quit while the bus and its
    // notification service still answer, then the daemon object and its connection go, and the bus
    // process last.
    void TearDown() override
    {
        for (auto &[name, peer] : peers) {
            // Only a failed test prints the peers' output, and only its tail. It is read before
            // the peers are destroyed.
            if (HasFailure())
                std::cerr << "---- " << name.toStdString() << " ----\n" << peer->output().right(20000).toStdString() << "\n";
            peer->quit();
        }
        peers.clear();
        daemon.reset();
        QDBusConnection::disconnectFromBus(kDaemonConnection);
        // Nothing started later in this process may inherit the address of a bus that is about to
        // end.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The bus never ran if dbus-daemon was not found. kill() does not wait, so the process is
        // awaited before its QProcess is destroyed.
        if (bus.state() != QProcess::NotRunning) {
            bus.kill();
            bus.waitForFinished();
        }
    }

    // A session bus of the test's own, as dbus-run-session makes one, with the fake daemon on it;
    // processes started from here on use it.
    void startSessionBus()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        ASSERT_FALSE(program.isEmpty()) << "dbus-daemon is not installed";
        // With --nofork the bus stays the direct child of this QProcess, so kill() in TearDown
        // reaches it; --print-address writes the address read below to its standard output.
        bus.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        ASSERT_TRUE(bus.waitForReadyRead(10000));
        const QString address = QString::fromUtf8(bus.readLine().trimmed());
        ASSERT_FALSE(address.isEmpty());
        // Connects by the explicit address, so this side does not depend on the environment
        // variable, which is set only at the end.
        daemonSide = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, kDaemonConnection));
        ASSERT_TRUE(daemonSide->isConnected());
        daemon = std::make_unique<FakeNotificationDaemon>();
        // The object is exported before the service name is claimed: whoever sees the name on the
        // bus finds the object behind it.
        ASSERT_TRUE(
            daemonSide->registerObject(QStringLiteral("/org/freedesktop/Notifications"), daemon.get(), QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(daemonSide->registerService(QStringLiteral("org.freedesktop.Notifications")));
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }

    // The name also picks the data folder under `root`, so starting the same name again continues
    // with what the earlier run stored. A failure is only an EXPECT, because a function returning
    // a reference cannot use ASSERT; callers check HasFailure() afterwards.
    PeerProcess &startPeer(const QString &name, const QStringList &extra)
    {
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base, extra);
        const QJsonObject ready = peer->start(60000);
        EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"))
            << name.toStdString() << ": " << peer->output().toStdString();
        // Moving the unique_ptr leaves the peer at its address, so the reference holds until the
        // entry in `peers` is erased or replaced.
        PeerProcess &ref = *peer;
        peers[name] = std::move(peer);
        return ref;
    }

    void signIn(PeerProcess &peer, const QString &user)
    {
        const QJsonObject signedIn =
            peer.command(QStringLiteral("sign-in %1 %2").arg(email(user), quoted(kPassword)), QStringLiteral("signIn"));
        EXPECT_TRUE(signedIn.value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString() << ": " << compactJson(signedIn).toStdString();
    }

    // A conversation of alice and bob (one-to-one, or a group when it has a name), announced to
    // both, seen by both peers.
    void createConversation(const QString &conversationId, const std::vector<PeerProcess *> &members, const QString &groupName = {})
    {
        // Both users always take part; `members` only selects the peers that are waited for.
        const QStringList userIds{id(QStringLiteral("alice")), id(QStringLiteral("bob"))};
        const QString type = groupName.isEmpty() ? QStringLiteral("COUPLED") : QStringLiteral("GROUP");
        const QJsonValue name = groupName.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(groupName);
        server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversationId},
                                                                         {"conversationType", type},
                                                                         {"participants", QJsonArray::fromStringList(userIds)},
                                                                         {"name", name}}}}});
        // Built from the server's state after the seeding, so the conversation is already in it.
        const QJsonObject payload = conversationAddedPayload(server.state(), conversationId, type, userIds, groupName);
        for (const QString &userId : userIds)
            server.control("POST", QStringLiteral("events"),
                           QJsonObject{{"userId", userId}, {"type", "CONVERSATION_added"}, {"payload", compactJson(payload)}});
        // Member rows are keyed "<conversation id>_<user id>". The row of the last participant,
        // bob, is the one waited for.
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
            EXPECT_FALSE(rows.isEmpty()) << peer->name().toStdString() << " never saw conversation " << conversationId.toStdString();
        }
    }

    void send(PeerProcess &peer, const QString &conversationId, const QString &text)
    {
        // The text is wrapped twice: as JSON for the message body, then quoted so that the command
        // line keeps it as one argument.
        const QJsonObject sent = peer.command(
            QStringLiteral("send %1 %2").arg(conversationId, quoted(compactJson(QJsonObject{{"text", text}}))), QStringLiteral("send"));
        EXPECT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << peer.name().toStdString() << ": " << compactJson(sent).toStdString();
    }

    // `count` is the conversation's total so far, not the number of new messages: after one
    // message and a burst of ten the test asks for 11.
    void receive(PeerProcess &peer, const QString &conversationId, int count)
    {
        // The peer's own limit of 60 s ends before the 70 s allowed for its answer, so a shortage
        // comes back as an answer without "ok" rather than as silence. The idle wait below does
        // the same with 30 s and 40 s.
        const QJsonObject event =
            peer.command(QStringLiteral("receive %1 %2 60000").arg(conversationId).arg(count), QStringLiteral("receive"), 70000);
        EXPECT_TRUE(event.value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString() << " lacks messages of " << conversationId.toStdString();
        EXPECT_TRUE(
            peer.command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool());
    }

    // Lets notifications still on their way arrive, then answers how many there were.
    std::size_t settledNotifyCount(std::size_t atLeast)
    {
        // Returns as soon as enough calls are in, so the expected case is quick. When no new one
        // is expected the condition already holds, and the next wait does the work.
        test::processEventsUntil([&] { return daemon->calls.size() >= atLeast; }, 15000);
        // The condition is never true, so this spends the full 500 ms, in which a surplus
        // notification can still show up. The result may thus lie above or below `atLeast`, and
        // callers compare for equality.
        test::processEventsUntil([] { return false; }, 500);
        return daemon->calls.size();
    }

    // The id is captured by value because the matcher outlives this call.
    static PeerProcess::Match routeTo(const QString &conversationId)
    {
        return [conversationId](const QJsonObject &e) {
            return e.value(QStringLiteral("event")).toString() == QLatin1String("route")
                   && e.value(QStringLiteral("route")).toString() == QLatin1String("/messages")
                   && e.value(QStringLiteral("argument")).toString() == conversationId;
        };
    }

    QProcess bus;
    std::unique_ptr<QDBusConnection> daemonSide;
    std::unique_ptr<FakeNotificationDaemon> daemon;
    std::map<QString, std::unique_ptr<PeerProcess>> peers;
};

// One long scenario with running totals: the conversation `ab` goes to 1, 11, 12, 13 and 14
// messages, `team` to 1 and 2, and the notifications to 1, 2, 3, 3, 4, 4 and 5. A step added in
// between shifts every later number.
TEST_F(AppStartTest, AStoredSignInStartsInOrderAndIncomingMessagesNotifyWithoutContent)
{
    // alice signed in on an earlier run of her device.
    {
        PeerProcess &earlier = startPeer(QStringLiteral("alice"), {});
        signIn(earlier, QStringLiteral("alice"));
        EXPECT_EQ(earlier.quit(), 0);
        // Leaves the name free for the second start and ends the life of `earlier`, which the
        // enclosing block keeps from being used afterwards.
        peers.erase(QStringLiteral("alice"));
    }
    PeerProcess &b = startPeer(QStringLiteral("bob"), {QStringLiteral("--manual-clock")});
    signIn(b, QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());

    PeerProcess &a = startPeer(QStringLiteral("alice"), {QStringLiteral("--app-start"), QStringLiteral("--manual-clock")});
    // startPeer has already waited for this event, so a timeout of 0 is enough to look it up among
    // those recorded.
    ASSERT_TRUE(a.seen(PeerProcess::named(QStringLiteral("ready")), 0).value(QStringLiteral("signedIn")).toBool());
    QStringList steps;
    for (const QJsonObject &event : a.events()) {
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("startup"))
            steps.append(event.value(QStringLiteral("step")).toString());
    }
    const QStringList expected{"binding",
                               "mediaLibrary",
                               "temporaryDirectory",
                               "BrandConfig",
                               "NativeBridge.init",
                               "windowManager",
                               "logger",
                               "boxStore",
                               "AppConfig",
                               "packageInfo",
                               "setScreenshotEnabled",
                               "Prefs.init",
                               "olmInit",
                               "vodozemacInit",
                               "_setupDI",
                               "LocalNotificationService.init",
                               "ProfilePictureCache.initialize",
                               "initialRoute",
                               "Database",
                               "initializeAuthenticatedClient",
                               "burnOpenedReadOnceBarMessages",
                               "DataSync.syncAll",
                               "SyncRepository.start",
                               "WsRepository.start",
                               "listenForAttachmentsToDownload",
                               "listenForAttachmentsToUpload",
                               "MessageRepository.startWorker",
                               "NetworkListenerRepository.start",
                               "CallViewModel",
                               "MyApp"};
    // Compares the whole list: a missing, additional or swapped step fails, so a change to the
    // startup sequence has to be made in `expected` too.
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(a.seen(PeerProcess::named(QStringLiteral("rootView")), 0).value(QStringLiteral("route")).toString(),
              QStringLiteral("/messages"));

    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, {&a, &b});
    ASSERT_FALSE(HasFailure());

    // One message: one notification, without its content.
    const QString secret = QStringLiteral("the secret is 4711");
    send(b, ab, secret);
    receive(a, ab, 1);
    // An ASSERT, because front() on an empty vector is undefined. The call is then copied, as
    // later notifications may move the vector's elements.
    ASSERT_EQ(settledNotifyCount(1), 1u);
    const FakeNotificationDaemon::Call first = daemon->calls.front();
    EXPECT_EQ(first.appName, QStringLiteral("Tolvic Desktop"));
    EXPECT_EQ(first.summary, QStringLiteral("Bob Start"));
    EXPECT_EQ(first.body, QStringLiteral("New message received"));
    EXPECT_EQ(first.actions.value(0), QStringLiteral("default"));
    for (const QString &text : textsOf(first)) {
        EXPECT_FALSE(text.contains(QStringLiteral("4711"))) << text.toStdString();
        EXPECT_FALSE(text.contains(ab)) << "the conversation id stays in the program: " << text.toStdString();
    }

    // Past both limits on alice's clock, ten messages at once raise one notification.
    EXPECT_FALSE(a.command(QStringLiteral("advance 10000"), QStringLiteral("advance")).isEmpty());
    // Alice's clock is manual and stands still during the loop, so for her all ten messages fall
    // on the same instant.
    for (int i = 0; i < 10; ++i)
        send(b, ab, QStringLiteral("burst %1").arg(i));
    receive(a, ab, 11);
    ASSERT_EQ(settledNotifyCount(2), 2u);
    const FakeNotificationDaemon::Call burst = daemon->calls.back();
    EXPECT_EQ(burst.body, QStringLiteral("New message received"));
    for (const QString &text : textsOf(burst))
        EXPECT_FALSE(text.contains(QStringLiteral("burst"))) << text.toStdString();

    // Two conversations on alice's clock (from here, t = 0): the 2-second rule holds the other
    // conversation's message at once but not 2.5 s later; the 8-second rule holds the first
    // conversation at 5.5 s and lets it through at 8.5 s.
    const QString team = id(QStringLiteral("team"));
    createConversation(team, {&a, &b}, QStringLiteral("Team"));
    ASSERT_FALSE(HasFailure());
    // Advances alice's clock first, then sends and receives one message. `received` is the total
    // of that conversation and `notifications` the total over both.
    const auto at = [&](int advanceMs, const QString &conversationId, int received, std::size_t notifications) {
        if (advanceMs > 0)
            EXPECT_FALSE(a.command(QStringLiteral("advance %1").arg(advanceMs), QStringLiteral("advance")).isEmpty());
        send(b, conversationId, QStringLiteral("message %1").arg(received));
        receive(a, conversationId, received);
        EXPECT_EQ(settledNotifyCount(notifications), notifications) << conversationId.toStdString() << " after " << advanceMs << " ms";
    };
    at(10000, ab, 12, 3); // t = 0: shown
    at(0, team, 1, 3);    // t = 0: held by the 2-second rule
    // 2.5 s after the last notification the 2-second rule has passed. That this one is shown also
    // proves that the message held at t = 0 did not start an 8-second wait for `team`.
    at(2500, team, 2, 4); // t = 2.5 s: shown
    // A group's notification is titled with the group's name, where the one-to-one conversation
    // showed the sender's.
    EXPECT_EQ(daemon->calls.back().summary, QStringLiteral("Team"));
    // The last notification was at 2.5 s, 3 s ago, so the 2-second rule no longer applies and only
    // the 8-second rule can hold this message.
    at(3000, ab, 13, 4); // t = 5.5 s: held by the 8-second rule of the first conversation
    // Counted from the notification at t = 0; had the held message at 5.5 s restarted the wait,
    // this one would be held as well.
    at(3000, ab, 14, 5); // t = 8.5 s: shown
    ASSERT_FALSE(HasFailure());

    // A click on the burst's notification opens its conversation through the navigator and
    // raises the window.
    QDBusMessage clicked = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // The burst was the second call, so its id is 101. Three more notifications have come since,
    // so the program must still know the conversation of an older one.
    clicked << burst.id << QStringLiteral("default");
    ASSERT_TRUE(daemonSide->send(clicked));
    EXPECT_FALSE(a.waitFor(routeTo(ab), 20000).isEmpty()) << "the click opened " << ab.toStdString();
    EXPECT_FALSE(a.waitFor(PeerProcess::named(QStringLiteral("window")), 5000).isEmpty());

    // A second start with a notification's launch argument hands it to the running one and ends.
    const QString elsewhere = id(QStringLiteral("elsewhere"));
    // No such conversation was created; the test looks only at the route the running program
    // reports.
    const QString payload = compactJson(QJsonObject{{"type", "incoming_message"}, {"conversationId", elsewhere}});
    QProcess second;
    // Uses alice's support directory while her first process is still running on it.
    second.start(QStringLiteral(TOLVIC_PEER_PATH),
                 {QStringLiteral("--support-dir"), a.supportDir(), QStringLiteral("--poc-url"), base.toString(),
                  QStringLiteral("--app-start"), QStringLiteral("--app-argument=--notification-payload=") + payload});
    ASSERT_TRUE(second.waitForStarted(10000));
    // Waits by pumping events rather than blocking, so the fake daemon in this process can still
    // answer calls meanwhile.
    ASSERT_TRUE(test::processEventsUntil([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    const QByteArray secondOutput = second.readAllStandardOutput();
    EXPECT_TRUE(secondOutput.contains("\"handedOver\"")) << secondOutput.toStdString();
    EXPECT_FALSE(secondOutput.contains("\"startup\"")) << "the second start starts nothing";
    EXPECT_FALSE(a.waitFor(routeTo(elsewhere), 20000).isEmpty()) << "the running program opened the conversation of the payload";
    // Neither the click nor the second start raised a notification of its own.
    EXPECT_EQ(daemon->calls.size(), 5u);
}

} // namespace
} // namespace tolvic

#include "app_start_test.moc"
