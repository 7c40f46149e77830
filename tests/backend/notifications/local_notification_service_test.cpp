/*
 * Checks when an incoming message leads to a toast, what the toast carries, and how a click on it
 * opens the conversation. Most cases drive LocalNotificationServiceImpl with a hand-moved clock, a
 * platform that records toasts and a navigator that records what is opened, so no real time passes
 * and no desktop is needed. The last two run the freedesktop platform over D-Bus, once against a
 * private bus with a fake daemon and once with no bus at all. In each case init() has to run
 * first, because it hands the click handler to the platform.
 */
#include "backend/async/clock.h"
#include "backend/navigator.h"
#include "backend/notifications/freedesktop_notification_platform.h"
#include "backend/notifications/local_notification_service.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvic;
using namespace std::chrono_literals;

namespace {

struct Shown {
    QString title;
    QString body;
    QString payload;
};

// Keeps what the service hands over instead of displaying it. Both coroutines finish without
// suspending, so a toast is in `shown` by the time the service's own call completes.
class RecordingPlatform final : public NotificationPlatform {
public:
    QCoro::Task<> initialize(Registration registration, ClickHandler onClick) override
    {
        registered = registration;
        click = std::move(onClick);
        co_return;
    }
    std::optional<QString> launchPayload() const override { return launch; }
    QCoro::Task<> show(int, QString title, QString body, QString payload) override
    {
        shown.push_back(Shown{title, body, payload});
        co_return;
    }

    Registration registered;
    // Holds the service's handler after initialize(); a test calls it with a payload to act as a
    // user's click.
    ClickHandler click;
    // Stays empty unless the program is to look as if a click on a notification had started it.
    std::optional<QString> launch;
    std::vector<Shown> shown;
};

// Records navigation instead of performing it. Setting `ready` to false plays the time before the
// first screen exists.
class RecordingNavigator final : public Navigator {
public:
    bool hasCurrentView() const override { return ready; }
    QString currentRoute() const override { return route; }
    void replaceAll(const QString &newRoute, const QVariant &argument) override
    {
        route = newRoute;
        opened.append(argument.toString());
    }
    void showAndFocusWindow() override { ++focused; }

    bool ready = true;
    QString route = QStringLiteral("/login");
    QStringList opened;
    int focused = 0;
};

struct Fixture {
    // The service is declared last, so the clock, platform and navigator it is built from exist
    // before it and outlive it. The lambda captures this, so a Fixture must stay where it was
    // constructed.
    Fixture()
        : platform(std::make_shared<RecordingPlatform>())
        , navigator(std::make_shared<RecordingNavigator>())
        , service(platform, clock, [this] { return navigator; })
    {
        test::runSync(service.init());
    }
    // Conversations that got a toast, in order.
    QStringList toastedConversations() const
    {
        QStringList result;
        // Splitting {"type":"incoming_message","conversationId":"A"} at the quotes puts type at
        // index 1, incoming_message at 3, conversationId at 5 and A at 7. A change in the order of
        // the payload's keys would break this.
        for (const auto &toast : platform->shown)
            result.append(toast.payload.section(QLatin1Char('"'), 7, 7));
        return result;
    }
    // Takes the time since the fixture was made, not a step: calls at 0 ms, 3000 ms and 9000 ms
    // advance the clock by 0, 3000 and 6000. Times must therefore not decrease from call to call.
    void messageAt(std::chrono::milliseconds at, const char *conversation)
    {
        clock.advance(at - elapsed);
        elapsed = at;
        test::runSync(service.showIncomingMessageNotification(QStringLiteral("New message received"), QLatin1String(conversation),
                                                              QStringLiteral("Ann")));
    }

    ManualClock clock;
    std::chrono::milliseconds elapsed{0};
    std::shared_ptr<RecordingPlatform> platform;
    std::shared_ptr<RecordingNavigator> navigator;
    LocalNotificationServiceImpl service;
};

TEST(LocalNotificationService, RateLimits)
{
    // Two limits meet here: two seconds between any two toasts and eight between toasts of one
    // conversation. Suppressed messages do not restart either of them. A at 3 s is dropped, yet A
    // at 9 s shows, being 9 s after the last toast though just 6 s after the dropped message.
    // Likewise B is dropped at 1999 ms and shown at 2000 ms.
    const struct {
        const char *name;
        std::vector<std::pair<std::chrono::milliseconds, const char *>> messages;
        QStringList toasts;
    } cases[] = {
        {"two conversations one second apart", {{0ms, "A"}, {1000ms, "B"}}, {QStringLiteral("A")}},
        {"one conversation at 0, 3 and 9 s", {{0ms, "A"}, {3000ms, "A"}, {9000ms, "A"}}, {QStringLiteral("A"), QStringLiteral("A")}},
        {"two conversations 2.5 s apart", {{0ms, "A"}, {2500ms, "B"}}, {QStringLiteral("A"), QStringLiteral("B")}},
        {"just under two seconds", {{0ms, "A"}, {1999ms, "B"}, {2000ms, "B"}}, {QStringLiteral("A"), QStringLiteral("B")}},
        {"ten messages in one second",
         {{0ms, "A"},
          {100ms, "A"},
          {200ms, "B"},
          {300ms, "A"},
          {400ms, "C"},
          {500ms, "A"},
          {600ms, "A"},
          {700ms, "D"},
          {800ms, "A"},
          {900ms, "A"}},
         {QStringLiteral("A")}},
    };
    for (const auto &[name, messages, toasts] : cases) {
        SCOPED_TRACE(name);
        // A fresh fixture for each case, so that no toast times carry over from the one before.
        Fixture f;
        for (const auto &[at, conversation] : messages)
            f.messageAt(at, conversation);
        EXPECT_EQ(f.toastedConversations(), toasts);
    }
}

TEST(LocalNotificationService, ToastsCarryNoContentAndForgetTheOldestOf257Conversations)
{
    Fixture f;
    // 2100 ms clears the two-second limit and each conversation is new, so all 257 messages give a
    // toast. The service keeps 256 conversations, which pushes out the first.
    for (int i = 0; i < 257; ++i)
        f.messageAt(std::chrono::milliseconds(i * 2100), QString::number(i).toUtf8().constData());
    ASSERT_EQ(f.platform->shown.size(), 257u);
    EXPECT_EQ(f.platform->shown[0].body, QStringLiteral("New message received"));
    EXPECT_EQ(f.platform->shown[0].payload, QStringLiteral(R"({"type":"incoming_message","conversationId":"0"})"));
    EXPECT_EQ(f.platform->registered.appUserModelId, QStringLiteral("tolvic.desktop"));
    EXPECT_EQ(f.service.rememberedCount(), 256);
    EXPECT_FALSE(f.service.remembers(QStringLiteral("0"))) << "the oldest conversation is the one forgotten";
    EXPECT_TRUE(f.service.remembers(QStringLiteral("1")));
    EXPECT_TRUE(f.service.remembers(QStringLiteral("256")));
    // Conversation 256 is still held by the 8-second rule.
    f.messageAt(std::chrono::milliseconds(256 * 2100 + 2100), "256");
    // The repeat comes 2.1 s after the toast of conversation 256: past the general limit but
    // within eight seconds, so the number of toasts stays as it was.
    EXPECT_EQ(f.platform->shown.size(), 257u);
}

TEST(LocalNotificationService, ClicksOpenTheConversation)
{
    test::LogCapture log;
    Fixture f;
    f.platform->click(QStringLiteral(R"({"type":"incoming_message"})"));
    f.platform->click(QStringLiteral(R"({"type":"incoming_message","conversationId":""})"));
    f.platform->click(QString());
    EXPECT_TRUE(f.navigator->opened.isEmpty());
    EXPECT_TRUE(log.at(LogLevel::error).isEmpty()) << "a payload without a conversation is ignored silently";

    // Unlike a missing or empty id, a payload that cannot be parsed or an id with characters it
    // may not have is logged as an error. The literal is raw, so the \n in the last one is a JSON
    // escape that turns into a real line break when parsed.
    f.platform->click(QStringLiteral("not json"));
    f.platform->click(QStringLiteral(R"({"conversationId":"../../etc"})"));
    f.platform->click(QStringLiteral(R"({"conversationId":"abc\n"})"));
    EXPECT_EQ(log.at(LogLevel::error).size(), 3);
    EXPECT_TRUE(f.navigator->opened.isEmpty());

    f.platform->click(LocalNotificationServiceImpl::payloadFor(QStringLiteral("c-42")));
    EXPECT_EQ(f.navigator->opened, QStringList{QStringLiteral("c-42")});
    EXPECT_EQ(f.navigator->route, QStringLiteral("/messages"));
    EXPECT_EQ(f.navigator->focused, 1);
}

TEST(LocalNotificationService, ALaunchingClickWaitsForTheFirstScreen)
{
    ManualClock clock;
    auto platform = std::make_shared<RecordingPlatform>();
    platform->launch = LocalNotificationServiceImpl::payloadFor(QStringLiteral("c-7"));
    auto navigator = std::make_shared<RecordingNavigator>();
    // Without a current view there is nowhere to navigate, so init() must keep the conversation
    // until processPendingNavigation() is called with a view present.
    navigator->ready = false;
    LocalNotificationServiceImpl service(platform, clock, [navigator] { return navigator; });
    test::runSync(service.init());
    EXPECT_TRUE(navigator->opened.isEmpty());
    navigator->ready = true;
    service.processPendingNavigation();
    EXPECT_EQ(navigator->opened, QStringList{QStringLiteral("c-7")});
    service.processPendingNavigation();
    EXPECT_EQ(navigator->opened.size(), 1) << "a pending conversation opens once";
}

// A stand-in for the desktop's notification daemon on a private session bus.
class FakeNotificationDaemon : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QString desktopEntry;
    };
    std::vector<Call> calls;

public Q_SLOTS:
    // Qt derives the D-Bus signature from the parameter types, so the unused ones have to stay for
    // the platform's call to match this slot.
    uint Notify(const QString &appName, uint, const QString &, const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int)
    {
        calls.push_back(Call{appName, summary, body, actions, hints.value(QStringLiteral("desktop-entry")).toString()});
        // The size is taken after the push, so the first notification gets id 41, which the click
        // below refers to.
        return static_cast<uint>(calls.size()) + 40;
    }
};

TEST(FreedesktopNotificationPlatform, NotifiesOverDBusAndHandsClicksBack)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("bus.conf")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    config.close();
    QProcess bus;
    // --nofork keeps the daemon in the process that `bus` controls, so kill() ends it.
    // --print-address makes it write the address it chose to standard output, which also tells
    // that it is listening.
    bus.start(daemon,
              {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(bus.readLine().trimmed());

    {
        // Daemon and application get separate named connections, so messages really cross the bus.
        // The enclosing block destroys the service and both connection objects before the names
        // are disconnected.
        QDBusConnection daemonSide = QDBusConnection::connectToBus(address, QStringLiteral("notification-daemon"));
        FakeNotificationDaemon fake;
        ASSERT_TRUE(daemonSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(daemonSide.registerService(QStringLiteral("org.freedesktop.Notifications")));

        QDBusConnection appSide = QDBusConnection::connectToBus(address, QStringLiteral("application"));
        auto platform = std::make_shared<FreedesktopNotificationPlatform>(appSide);
        auto navigator = std::make_shared<RecordingNavigator>();
        ManualClock clock;
        LocalNotificationServiceImpl service(platform, clock, [navigator] { return navigator; });
        test::runSync(service.init());
        // The fake daemon lives on this same thread, so its answer needs the event loop that
        // runSync() keeps turning; a blocking call would wait for a reply that cannot come.
        test::runSync(
            service.showIncomingMessageNotification(QStringLiteral("New message received"), QStringLiteral("c-9"), QStringLiteral("Bo")));
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].appName, QStringLiteral("Tolvic Desktop"));
        EXPECT_EQ(fake.calls[0].summary, QStringLiteral("Bo"));
        EXPECT_EQ(fake.calls[0].body, QStringLiteral("New message received"));
        EXPECT_EQ(fake.calls[0].actions.value(0), QStringLiteral("default"));
        // The desktop shows it under the installed desktop entry's name and icon.
        EXPECT_EQ(fake.calls[0].desktopEntry, QStringLiteral("tolvic-desktop"));

        // A click on some other program's notification (id 7) is not ours; ours is id 41.
        for (uint id : {7u, 41u}) {
            // Id 7 is sent first on the same connection. Once the click on 41 has opened its
            // conversation, the foreign one has been handled too, and it would show in the list if
            // it had been accepted.
            QDBusMessage signal =
                QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                           QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
            signal << id << QStringLiteral("default");
            ASSERT_TRUE(daemonSide.send(signal));
        }
        ASSERT_TRUE(test::processEventsUntil([&] { return !navigator->opened.isEmpty(); }));
        // Gives a late second navigation the chance to arrive before the list is compared.
        test::drainEvents();
        EXPECT_EQ(navigator->opened, QStringList{QStringLiteral("c-9")});
    }
    // Qt keeps named connections in a process-wide table until they are removed by name, so
    // destroying the objects is not enough.
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-daemon"));
    QDBusConnection::disconnectFromBus(QStringLiteral("application"));
    bus.kill();
    bus.waitForFinished();
}

TEST(FreedesktopNotificationPlatform, WithoutASessionBusTheProgramRunsOnAndEachNotificationFails)
{
    QTemporaryDir dir;
    // The socket path lies in a fresh temporary folder where nothing listens, so the connection
    // fails whatever session bus the machine has.
    const QDBusConnection nowhere =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")), QStringLiteral("no-bus"));
    ASSERT_FALSE(nowhere.isConnected());
    {
        auto platform = std::make_shared<FreedesktopNotificationPlatform>(nowhere);
        ManualClock clock;
        LocalNotificationServiceImpl service(platform, clock, [] { return std::shared_ptr<Navigator>(); });
        test::LogCapture log;
        // A missing bus costs one warning at start and no exception, while each later attempt to
        // show a notification does report its failure to the caller.
        EXPECT_NO_THROW(test::runSync(service.init()));
        EXPECT_EQ(log.at(LogLevel::warning).size(), 1);
        EXPECT_ANY_THROW(test::runSync(
            service.showIncomingMessageNotification(QStringLiteral("New message received"), QStringLiteral("c-1"), QStringLiteral("Bo"))));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}

} // namespace

#include "local_notification_service_test.moc"
