/*
 * Runs the program's start-up sequence, its service registration, the hand-over from a later start
 * and the clean-up at exit inside one test process. A test passes runStartup a steps object whose
 * platform-dependent parts are replaced, then compares the recorded step names, and what is left
 * in the service registry, Prefs and BoxStore, with what it expects. Those stores and the method
 * channel's messenger are shared by the whole process, so they have to be cleared between starts,
 * in the fixtures' TearDown and again inside loops that start the program several times. Tests of
 * the media library's check also depend on the event loop, because the check's result arrives
 * while the start is still suspended.
 */
#include "backend/app_config.h"
#include "backend/async/clock.h"
#include "backend/box/box_store.h"
#include "backend/database/database.h"
#include "backend/database/database_file.h"
#include "backend/graphql/graphql_client.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/session_controller.h"
#include "backend/face/camera_service.h"
#include "backend/face/face_recognition_service.h"
#include "main/face_layer.h"
#include "support/mapped_objects.h"
#include "backend/navigator.h"
#include "backend/notifications/local_notification_service.h"
#include "backend/package_info.h"
#include "backend/platform/method_channel.h"
#include "backend/prefs.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/messages/saved_geofence_repository.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "backend/update/update_repository.h"
#include "backend/assets.h"
#include "backend/http/http_transfer.h"
#include "backend/platform/host_view.h"
#include "main/later_start.h"
#include "main/program_steps.h"
#include "main/setup_di.h"
#include "main/startup.h"
#include "ui/call/call_asset_server.h"
#include "ui/call/call_view_model.h"
#include "ui/media/media_playback_coordinator.h"
#include "support/fake_http_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "tolvic_engine/engine.h"
#include "tolvic_engine/method_channel.h"
#include "ui/update/update_view_model.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTcpSocket>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

using namespace tolvic;

namespace {

// Stands in for the desktop's notification back end: it shows nothing, but counts initialisations
// and hands back the launch payload it was given.
class RecordingPlatform final : public NotificationPlatform {
public:
    QCoro::Task<> initialize(Registration, ClickHandler onClick) override
    {
        click = std::move(onClick);
        ++initialized;
        co_return;
    }
    // RecordingSteps::notificationPlatform fills launch before it returns the platform, so the
    // service built over it can read the payload from the start.
    std::optional<QString> launchPayload() const override { return launch; }
    QCoro::Task<> show(int, QString, QString, QString) override { co_return; }

    ClickHandler click;
    std::optional<QString> launch;
    int initialized = 0;
};

// Records where the services navigate. It reports an existing view at all times, so a conversation
// that waits for a screen can be opened as soon as this object is registered.
class RecordingNavigator final : public Navigator {
public:
    bool hasCurrentView() const override { return true; }
    QString currentRoute() const override { return route; }
    void replaceAll(const QString &newRoute, const QVariant &argument) override
    {
        route = newRoute;
        // The argument is kept as text; for a conversation it is the bare id, such as "conv-7".
        opened.append(argument.toString());
    }
    void showAndFocusWindow() override { ++raised; }

    // Starting on the sign-in route makes a later "/messages" proof that replaceAll was called.
    QString route = QStringLiteral("/login");
    QStringList opened;
    int raised = 0;
};

// A check of the media library that a test holds on its worker thread until it opens it.
class HeldCheck {
public:
    // An empty failure means the check passes; a text is the reason it fails with.
    explicit HeldCheck(std::optional<QString> failure)
        : m_failure(std::move(failure))
    {
    }
    // Blocks the calling thread, so it must run on the check's worker and not on the thread that
    // runs the event loop, which is the one that calls open().
    std::optional<QString> wait()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wake-ups and an open() that came before the wait: in that
        // case the call returns at once.
        m_opened.wait(lock, [this] { return m_open; });
        return m_failure;
    }
    void open()
    {
        {
            // The flag changes under the lock, so a waiter cannot test it, miss the notification
            // and then sleep for good. The inner scope releases the lock before the notification,
            // so a woken thread does not run straight into it.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
    // Needs no guarding of its own: it is set in the constructor and only read afterwards.
    std::optional<QString> m_failure;
};

// The start with the platform and the screens left out; every step and what it was given is
// recorded. Failures can be put on the native library; the media library's check can be held.
class RecordingSteps final : public StartupSteps {
public:
    explicit RecordingSteps(QString supportDir)
        : StartupSteps(clock)
        , m_supportDir(std::move(supportDir))
    {
    }

    // The recorded order is the order of the calls, which is what the tests compare with
    // kSignedOutOrder.
    void onStep(const QString &step) override { steps.append(step); }
    void runTitleBar(TitleBarArguments arguments) override { titleBar = arguments; }
    // The co_return makes this a coroutine, so the exception is stored in the task and reaches the
    // start where it awaits the step, not where it calls it.
    QCoro::Task<> initializeNativeBridge() override
    {
        if (nativeFailure)
            throw TextException(*nativeFailure);
        co_return;
    }
    QString supportDirectory() override { return m_supportDir; }
    // Names the KeyFile backend explicitly and keeps the store in the given directory, so two
    // starts over the same temporary directory work on the same stored data.
    QCoro::Task<std::shared_ptr<SecretStore>> openSecretStore(QString supportDirectory) override
    {
        QCoro::Task<std::shared_ptr<SecretStore>> opening = SecretStore::open(std::move(supportDirectory), SecretStore::Backend::KeyFile);
        std::shared_ptr<SecretStore> store = co_await std::move(opening);
        co_return store;
    }
    // Returns the one platform object this steps object holds, so a test can read the payload and
    // the initialisation count from it after the start.
    std::shared_ptr<NotificationPlatform> notificationPlatform(std::optional<QString> launchPayload) override
    {
        platform->launch = std::move(launchPayload);
        return platform;
    }
    // As the program does: the view is made, and shown once the media library's check has passed.
    QCoro::Task<> runRootView(AppRoute initialRoute) override
    {
        // Set before the wait, so a test can see that the view was reached while the check is
        // still held.
        rootRoute = initialRoute;
        QCoro::Task<> checked = mediaLibraryChecked();
        // If the check fails, the line after this one is not reached and rootShown stays false.
        co_await std::move(checked);
        rootShown = true;
    }
    std::function<std::optional<QString>()> startMediaLibraryCheck() override
    {
        // Without a held check the base class's own check runs, so most tests here go through the
        // real one.
        if (!heldCheck)
            return StartupSteps::startMediaLibraryCheck();
        // The closure owns a share of the check, so the object outlives a worker still blocked in
        // wait() even if the steps object is released first.
        return [check = heldCheck] { return check->wait(); };
    }

    ManualClock clock;
    QStringList steps;
    // Stays empty unless the start took the title-bar path.
    std::optional<TitleBarArguments> titleBar;
    // Stays empty unless the start got as far as the root view.
    std::optional<AppRoute> rootRoute;
    bool rootShown = false;
    // A text here makes initializeNativeBridge throw it; empty lets the step pass.
    std::optional<QString> nativeFailure;
    std::shared_ptr<HeldCheck> heldCheck;
    std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();

private:
    QString m_supportDir;
};

// Reads the real asset files on each call, so a test can parse the same JSON and derive the
// expected setting from it instead of repeating the value.
BrandConfig brand()
{
    BrandConfig config;
    config.prodEnvJson = loadAssetText(QStringLiteral("env/prod.json"));
    config.stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));
    return config;
}

// The full sequence when no user is stored. A start with a stored sign-in also announces
// "Database" and "initializeAuthenticatedClient" right after "initialRoute". The lists are
// compared whole, so a step that is added, moved or renamed has to be changed here too.
const QStringList kSignedOutOrder{"binding",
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
                                  "CallViewModel",
                                  "MyApp"};

// The rows _setupDI reports through onRow, compared as a whole list, so a new or moved
// registration must be entered here at the same position.
const QStringList kRegistrationOrder{"AuthRepository",           "SyncRepository",    "WsRepository",
                                     "LocalNotificationService", "DownloadManager",   "AttachmentRepository",
                                     "ConversationRepository",   "MessageRepository", "NetworkListenerRepository",
                                     "SavedGeofenceRepository",  "UserRepository",    "FaceRecognitionService",
                                     "UpdateRepository",         "UpdateViewModel"};

// Gives each test a temporary directory of its own and clears the process-wide state afterwards,
// so that no test sees an earlier one's sign-in or services.
class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no start runs over a
        // missing directory.
        ASSERT_TRUE(dir.isValid());
        steps = std::make_shared<RecordingSteps>(dir.path());
    }
    void TearDown() override
    {
        // By now the test body's locals are gone, including an engine whose messenger may have
        // been set here, so the pointer must not stay behind.
        tolvic::MethodChannel::setMessenger(nullptr);
        Prefs::reset();
        // The boxes are closed while the directory still exists; it is removed only when the
        // fixture is destroyed, after TearDown.
        BoxStore::instance().closeAll();
        // A plain reset() keeps the configuration registered, as the first test checks, so the
        // clean-up between tests passes true.
        ServiceRegistry::instance().reset(true);
    }

    QTemporaryDir dir;
    std::shared_ptr<RecordingSteps> steps;
};

TEST_F(Startup, SignedOutRunsEveryStepInOrderAndRegistersNoDatabase)
{
    // The host's utils channel, as the host program answers it.
    engine::Engine host;
    // The handler sits on the same messenger the program is given below, so the program's call
    // arrives here without a real host.
    engine::MethodChannel utils(host.messenger(), "com.mirrowend.tolvicdesktopapp/utils");
    std::vector<engine::EncodableValue> screenshotCalls;
    utils.setMethodCallHandler([&](const engine::MethodCall &call, std::unique_ptr<engine::MethodResult> result) {
        EXPECT_EQ(call.method, "setScreenshotEnabled");
        screenshotCalls.push_back(call.arguments);
        result->success(engine::EncodableValue("Screen capture protection enabled"));
    });
    // Must come before runStartup, because the "setScreenshotEnabled" step sends its call during
    // the start.
    tolvic::MethodChannel::setMessenger(host.messenger());

    // The argument is neither a title-bar call nor a notification payload, so it must not change
    // the sequence.
    test::runSync(runStartup(QStringList{QStringLiteral("--unrelated")}, brand(), steps));
    test::drainEvents();

    EXPECT_EQ(steps->steps, kSignedOutOrder);
    EXPECT_EQ(steps->rootRoute, AppRoute::login);
    EXPECT_FALSE(steps->titleBar);
    ServiceRegistry &registry = ServiceRegistry::instance();
    EXPECT_FALSE(registry.isRegistered<Database>()) << "no stored user: no database";
    EXPECT_TRUE(registry.isRegistered<CallViewModel>()) << "the call view model is registered signed out too";
    EXPECT_TRUE(registry.isRegistered<BrandConfig>());
    // The support directory the steps returned has become the box store's home.
    EXPECT_EQ(BoxStore::instance().homeDirectory(), dir.path());
    EXPECT_EQ(steps->platform->initialized, 1) << "the notification service was initialised over the given platform";
    EXPECT_FALSE(steps->platform->launch);
    ASSERT_TRUE(registry.isRegistered<PackageInfo>());
    // Only the part before the first plus sign counts as the version: "1.4.2+7" would give
    // "1.4.2".
    EXPECT_EQ(registry.find<PackageInfo>()->version, QCoreApplication::applicationVersion().section(QLatin1Char('+'), 0, 0));

    // The screen-capture setting is the configuration's.
    const bool allow = nlohmann::ordered_json::parse(brand().prodEnvJson.toStdString()).value("ALLOW_SCREENSHOTS", false);
    EXPECT_EQ(appConfig().environment.allowScreenshots, allow);
    const engine::EncodableValue expected(engine::EncodableMap{{engine::EncodableValue("enabled"), engine::EncodableValue(allow)}});
    // Comparing the whole list also proves that the call was made exactly once.
    EXPECT_EQ(screenshotCalls, std::vector<engine::EncodableValue>{expected});

    // The configuration survives the registry's clean-up; the services do not.
    registry.reset();
    // The plain reset() separates two kinds of entry: those that stay, such as AppConfig, and the
    // services, which go.
    EXPECT_TRUE(registry.isRegistered<AppConfig>());
    EXPECT_FALSE(registry.isRegistered<AuthRepository>());
}

TEST_F(Startup, ANotificationThatStartedTheProgramOpensItsConversationOnceTheFirstScreenExists)
{
    const QString payload = LocalNotificationServiceImpl::payloadFor(QStringLiteral("conv-7"));
    // The prefix and the payload form a single argument. The start has to cut the prefix off,
    // since the platform is expected to hold the bare payload.
    test::runSync(runStartup(QStringList{QString::fromLatin1(kNotificationPayloadArgument) + payload}, brand(), steps));
    EXPECT_EQ(steps->platform->launch, payload);
    // No navigator existed during the start: the conversation waits for the first screen.
    auto navigator = std::make_shared<RecordingNavigator>();
    ServiceRegistry::instance().put<Navigator>(navigator);
    // Called by hand in place of the first screen. It needs the navigator registered just above,
    // because the waiting conversation is opened through it.
    ServiceRegistry::instance().find<LocalNotificationService>()->processPendingNavigation();
    EXPECT_EQ(navigator->route, QStringLiteral("/messages"));
    EXPECT_EQ(navigator->opened, QStringList{QStringLiteral("conv-7")});
}

TEST_F(Startup, ALaterStartThatComesBeforeTheServicesIsActedOnOnceTheyExist)
{
    // Handed over while this start had not registered anything yet.
    actOnLaterStart(
        {QString::fromLatin1(kNotificationPayloadArgument) + LocalNotificationServiceImpl::payloadFor(QStringLiteral("early-1"))});
    // The payload handed over above has to survive until this start has registered the
    // notification service.
    test::runSync(runStartup({}, brand(), steps));
    auto navigator = std::make_shared<RecordingNavigator>();
    ServiceRegistry::instance().put<Navigator>(navigator);
    ServiceRegistry::instance().find<LocalNotificationService>()->processPendingNavigation();
    EXPECT_EQ(navigator->opened, QStringList{QStringLiteral("early-1")});
    // The start has taken the stored payload, so a second take finds nothing and the conversation
    // cannot be opened again.
    EXPECT_FALSE(takeEarlyLaterStartPayload()) << "acted on once";
}

TEST_F(Startup, AFailingNativeLibraryEndsTheStartThere)
{
    steps->nativeFailure = QStringLiteral("tolvic_native not found");
    EXPECT_THROW(test::runSync(runStartup({}, brand(), steps)), TextException);
    // A step is announced before it runs, so the failing one is in the list as well:
    // "NativeBridge.init" has index 4, and mid(0, 5) gives the first five names.
    EXPECT_EQ(steps->steps, kSignedOutOrder.mid(0, kSignedOutOrder.indexOf(QStringLiteral("NativeBridge.init")) + 1));
    ServiceRegistry &registry = ServiceRegistry::instance();
    // "AppConfig" and "_setupDI" come after the failed step, so neither the configuration nor the
    // services may exist.
    EXPECT_FALSE(registry.isRegistered<AppConfig>());
    EXPECT_FALSE(registry.isRegistered<AuthRepository>());
    EXPECT_FALSE(steps->rootRoute);
    EXPECT_EQ(steps->platform->initialized, 0);
}

// The media library's check runs on while the later steps do; the root view is made meanwhile but
// shown only once the check has passed; the start ends with the check's result, its failure
// before a later step's own (it is the earlier step).
TEST_F(Startup, TheMediaLibraryCheckRunsBesideTheLaterStepsAndEndsTheStartWhenItFails)
{
    struct Case {
        const char *name;
        std::optional<QString> checkFailure;
        std::optional<QString> nativeFailure;
        std::optional<QString> error;
    };
    const QString gone = QStringLiteral("libmpv could not be loaded: libmpv.so.2: cannot open shared object file");
    // Only the check's failure gets the "could not start" prefix; the native library's text passes
    // through unchanged. The third row fails in both places and expects the check's message, which
    // fixes which of the two wins.
    const Case cases[] = {
        {"passes", std::nullopt, std::nullopt, std::nullopt},
        {"fails", gone, std::nullopt, QStringLiteral("The media library could not start: ") + gone},
        {"fails, and so does a later step", gone, QStringLiteral("tolvic_native not found"),
         QStringLiteral("The media library could not start: ") + gone},
        {"passes, a later step fails", std::nullopt, QStringLiteral("tolvic_native not found"), QStringLiteral("tolvic_native not found")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<RecordingSteps>(dir.path());
        held->heldCheck = std::make_shared<HeldCheck>(c.checkFailure);
        held->nativeFailure = c.nativeFailure;
        std::optional<QString> error;
        bool done = false;
        // The coroutine outlives the full expression that creates it, and the lambda object does
        // not, so it captures nothing. The task is moved into the coroutine's frame as a
        // parameter, while error and done are references and must live until it finishes. It runs
        // up to its first suspension and then returns, which leaves this thread free to drive the
        // event loop while the check is held.
        auto watcher = [](QCoro::Task<> start, std::optional<QString> &failure, bool &finished) -> QCoro::Task<> {
            try {
                co_await std::move(start);
            } catch (const std::exception &e) {
                failure = QString::fromUtf8(e.what());
            }
            finished = true;
        }(runStartup({}, brand(), held), error, done);

        // Every later step runs while the check is held; the start waits for it at the end.
        const QString lastStep = c.nativeFailure ? QStringLiteral("NativeBridge.init") : QStringLiteral("MyApp");
        // With a native failure the sequence stops at "NativeBridge.init"; otherwise it reaches
        // "MyApp", the last name in the order.
        ASSERT_TRUE(test::processEventsUntil([&] { return held->steps.contains(lastStep); }));
        // Gives a start that wrongly does not wait for the check the chance to finish, so that the
        // next expectation can catch it.
        test::drainEvents();
        EXPECT_FALSE(done) << "the start ended before the check answered";
        EXPECT_EQ(held->rootRoute.has_value(), !c.nativeFailure) << "the root view is made meanwhile";
        EXPECT_FALSE(held->rootShown);

        // Releases the worker; the start can then resume with the check's result and end.
        held->heldCheck->open();
        ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
        EXPECT_EQ(error, c.error);
        // True in the first case only, where neither the check nor a later step fails.
        EXPECT_EQ(held->rootShown, !c.error);

        // The same clean-up as TearDown, needed for each case: _setupDI ignores a second call
        // while its services are registered, so the next start would otherwise run on the previous
        // one's objects.
        tolvic::MethodChannel::setMessenger(nullptr);
        Prefs::reset();
        BoxStore::instance().closeAll();
        ServiceRegistry::instance().reset(true);
    }
}

// The program's own steps with a failing check: the root view is made but never shown.
TEST_F(Startup, TheProgramShowsNoWindowWhenTheMediaLibraryCheckFails)
{
    // Derives from ProgramSteps and not from RecordingSteps, so the root view is the program's
    // own. Only what would reach outside the test is replaced, plus the check, which fails at
    // once.
    class FailingCheckSteps final : public ProgramSteps {
    public:
        FailingCheckSteps(QString supportDir, std::shared_ptr<RecordingPlatform> platform)
            : ProgramSteps(clock)
            , m_supportDir(std::move(supportDir))
            , m_platform(std::move(platform))
        {
        }
        QCoro::Task<> initializeNativeBridge() override { co_return; }
        QString supportDirectory() override { return m_supportDir; }
        QCoro::Task<std::shared_ptr<SecretStore>> openSecretStore(QString supportDirectory) override
        {
            QCoro::Task<std::shared_ptr<SecretStore>> opening =
                SecretStore::open(std::move(supportDirectory), SecretStore::Backend::KeyFile);
            std::shared_ptr<SecretStore> store = co_await std::move(opening);
            co_return store;
        }
        std::shared_ptr<NotificationPlatform> notificationPlatform(std::optional<QString>) override { return m_platform; }
        std::function<std::optional<QString>()> startMediaLibraryCheck() override
        {
            return [] { return std::optional<QString>(QStringLiteral("libmpv has no function mpv_create")); };
        }
        // "MyApp" is announced before the root view is made, so the count taken here is the number
        // of windows without it.
        void onStep(const QString &step) override
        {
            if (step == QLatin1String("MyApp"))
                windowsBeforeTheView = QGuiApplication::topLevelWindows().size();
        }

        ManualClock clock;
        // The value -1 means the step was not reached. The assertion at the end rejects it, so the
        // window comparison cannot pass on a start that stopped earlier.
        qsizetype windowsBeforeTheView = -1;

    private:
        QString m_supportDir;
        std::shared_ptr<RecordingPlatform> m_platform;
    };

    QList<QWindow *> presented;
    // Windows the program wants to show end up in this list. The presenter refers to a local, so
    // it is removed again before the test ends.
    HostView::setPresenter([&](QWindow *window) { presented.append(window); });
    auto program = std::make_shared<FailingCheckSteps>(dir.path(), std::make_shared<RecordingPlatform>());
    try {
        test::runSync(runStartup({}, brand(), program));
        // Reached only if the start did not throw.
        ADD_FAILURE() << "the start went on";
    } catch (const TextException &error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("The media library could not start: libmpv has no function mpv_create"));
    }
    HostView::setPresenter({});
    // Runs what the failed start left in the event queue before the windows are counted.
    test::drainEvents();
    EXPECT_TRUE(presented.isEmpty());
    ASSERT_GE(program->windowsBeforeTheView, 0);
    // Compared with the earlier count and not with zero, since other top-level windows may exist
    // in the process.
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), program->windowsBeforeTheView)
        << "the root view's window went with the failed start";
    for (QWindow *window : QGuiApplication::topLevelWindows())
        EXPECT_FALSE(window->isVisible());
}

// A stored sign-in that cannot be resumed never ends the start (and so every later start): it is
// undone and the program goes on to the sign-in route, the e-mail address kept.
TEST_F(Startup, AStoredSignInThatCannotBeResumedIsUndoneAndLeadsToSignIn)
{
    struct Case {
        const char *name;
        bool tenantAddresses;
        bool garbageDatabase;
    };
    // The two rows break the resumption at different points: the first has its addresses but a
    // file that cannot be opened as a database, the second has no address to connect to. Both must
    // end in the same state.
    const Case cases[] = {
        {"a database file that is no database", true, true},
        {"no server addresses stored", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier run signed in: ids, tokens and (or not) the tenant's addresses are stored.
        {
            // The first start is needed for its side effects: it opens the stores in the directory
            // and registers the configuration, which the Prefs calls and appConfig() below rely
            // on.
            auto earlier = std::make_shared<RecordingSteps>(dir.path());
            test::runSync(runStartup({}, brand(), earlier));
            Prefs::setLoggedInIds(QStringLiteral("u1"), QStringLiteral("d1"), QStringLiteral("u1@local.test"));
            Prefs::updateTokens(QStringLiteral("access"), QStringLiteral("refresh"));
            // All the addresses are on the loopback interface, so a resumed session would not
            // reach an outside server.
            if (c.tenantAddresses)
                Prefs::setPocUrls(QStringLiteral("http://127.0.0.1:9/graphql"), QStringLiteral("http://127.0.0.1:9/graphql"),
                                  QStringLiteral("Co"), std::nullopt, QStringLiteral("ws://127.0.0.1:9/graphql"),
                                  QStringLiteral("ws://127.0.0.1:9/realtime"));
            if (c.garbageDatabase) {
                // The name is built from the environment and the user id and has to be the one the
                // next start looks for. It needs appConfig(), so the file is written before the
                // registry is reset.
                QFile file(QDir(dir.path()).filePath(DatabaseFile::fileName(appConfig().environment.name, QStringLiteral("u1"))));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                // The file must not be empty, or it could pass for a new database. QFile closes
                // it, and so writes it out, at the end of this block, before the second start.
                file.write(QByteArray(8192, 'x'));
            }
            // Drops only what is held in memory, as the end of a process would. The e-mail address
            // expected at the end therefore has to come back from the directory.
            Prefs::reset();
            BoxStore::instance().closeAll();
            ServiceRegistry::instance().reset(true);
        }

        // A new object, so the list holds the second start's steps only.
        steps = std::make_shared<RecordingSteps>(dir.path());
        test::runSync(runStartup({}, brand(), steps));
        test::drainEvents();

        EXPECT_EQ(steps->rootRoute, AppRoute::login);
        // Both sign-in steps are announced in either case: the stored user was found and the
        // resumption was tried before it was undone.
        EXPECT_EQ(steps->steps.mid(steps->steps.indexOf(QStringLiteral("initialRoute")), 3),
                  (QStringList{"initialRoute", "Database", "initializeAuthenticatedClient"}));
        // After the undoing, the start ends with the same two steps as a signed-out one.
        EXPECT_EQ(steps->steps.mid(steps->steps.size() - 2), (QStringList{"CallViewModel", "MyApp"}));
        ServiceRegistry &registry = ServiceRegistry::instance();
        // What the attempt registered on the way has to be gone as well, or the screens would find
        // a client or a database without a session.
        EXPECT_FALSE(registry.isRegistered<Database>());
        EXPECT_FALSE(registry.isRegistered<GraphQLClient>());
        EXPECT_FALSE(registry.isRegistered<ConversationRepository>());
        EXPECT_FALSE(registry.isRegistered<MessageRepository>());
        EXPECT_FALSE(registry.find<SessionController>()->current());
        // The ids and tokens are gone, so the next start is a plain signed-out one; only the
        // address remains.
        EXPECT_FALSE(Prefs::loggedInUserId());
        EXPECT_FALSE(Prefs::getTokens().first);
        EXPECT_EQ(Prefs::loggedInEmail(), QStringLiteral("u1@local.test"));

        Prefs::reset();
        BoxStore::instance().closeAll();
        ServiceRegistry::instance().reset(true);
    }
}

TEST_F(Startup, TitleBarArgumentsServeOnlyTheTitleBar)
{
    struct Case {
        QStringList arguments;
        std::optional<int> padding; // none: a normal start
    };
    // The first word must match exactly and the second must be a number. The third is optional and
    // counts as 0 when it is missing or not a number, so "top" gives 0 and "32" gives 32. A bad
    // window id turns the whole call into a normal start.
    const Case cases[] = {
        {{"web_view_title_bar", "7"}, 0},
        {{"web_view_title_bar", "7", "32"}, 32},
        {{"web_view_title_bar", "7", "top"}, 0},
        {{"web_view_title_bar", "x"}, std::nullopt},
        {{"web_view_title_bar"}, std::nullopt},
        {{"title_bar", "7"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto parsed = titleBarArguments(c.arguments);
        // Asserted, not merely expected, because the padding and the parsed value are dereferenced
        // below.
        ASSERT_EQ(parsed.has_value(), c.padding.has_value()) << c.arguments.join(' ').toStdString();
        // For rows that mean a normal start only the parsing is tested; no start is run.
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->windowId, 7);
        EXPECT_EQ(parsed->topPadding, *c.padding);
        auto titleSteps = std::make_shared<RecordingSteps>(dir.path());
        test::runSync(runStartup(c.arguments, brand(), titleSteps));
        // The start branches off right after "binding", so not even the media library's check is
        // begun.
        EXPECT_EQ(titleSteps->steps, (QStringList{"binding", "titleBar"}));
        ASSERT_TRUE(titleSteps->titleBar);
        EXPECT_EQ(titleSteps->titleBar->topPadding, *c.padding);
        EXPECT_FALSE(ServiceRegistry::instance().isRegistered<BrandConfig>()) << "nothing is registered";
        EXPECT_FALSE(titleSteps->rootRoute);
    }
}

// Tests the registration alone, without the start-up around it.
class SetupDI : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // In a full start the sequence sets this directory; here it has to be set before setup()
        // so that the services' boxes land in the temporary one.
        BoxStore::instance().setHomeDirectory(dir.path());
    }
    void TearDown() override
    {
        BoxStore::instance().closeAll();
        ServiceRegistry::instance().reset(true);
    }

    // Runs _setupDI with a recording platform and the fixture's clock, and collects the reported
    // rows in the caller's list. The clock is passed as a pointer; TearDown clears the registry
    // before the fixture's members are destroyed, so registered services do not outlive it there.
    std::shared_ptr<LocalNotificationService> setup(QStringList &rows)
    {
        SetupDIOptions options;
        options.clock = &clock;
        options.notifications = std::make_shared<RecordingPlatform>();
        options.onRow = [&rows](const QString &row) { rows.append(row); };
        return _setupDI(std::move(options));
    }

    QTemporaryDir dir;
    ManualClock clock;
};

// The face service and the cameras come from the face layer's entries at their first lookup, the
// face service from the face engine alone and the cameras from the media layer; later lookups get
// the same ones.
TEST_F(SetupDI, TheFaceServiceAndTheCamerasComeFromTheFaceLayerAtTheirFirstLookup)
{
    QStringList rows;
    setup(rows);
    ServiceRegistry &registry = ServiceRegistry::instance();
    const std::shared_ptr<FaceRecognitionService> face = registry.find<FaceRecognitionService>();
    ASSERT_TRUE(face);
    EXPECT_TRUE(isFaceLayerLoaded());
    // Has to be checked before the camera lookup below, because that lookup is what loads the
    // media layer.
    EXPECT_FALSE(isMediaLayerLoaded()) << "the face service loaded the cameras' layer";
    EXPECT_FALSE(face->isInitialized());
    EXPECT_EQ(face->enrolledFrameCount(), 0);
    // The same pointer shows that the entry made the service once and kept it.
    EXPECT_EQ(registry.find<FaceRecognitionService>(), face);
    const std::shared_ptr<CameraService> cameras = registry.find<CameraService>();
    ASSERT_TRUE(cameras);
    EXPECT_TRUE(isMediaLayerLoaded());
    EXPECT_EQ(registry.find<CameraService>(), cameras);
}

TEST_F(SetupDI, RegistersInOrderOnceAndIgnoresASecondCall)
{
    QStringList rows;
    const auto notifications = setup(rows);
    EXPECT_EQ(rows, kRegistrationOrder);
    ServiceRegistry &registry = ServiceRegistry::instance();
    EXPECT_EQ(registry.find<LocalNotificationService>(), notifications);
    // The services are registered under their interface; the cast shows that the program's own
    // implementation is behind it and not a test double.
    EXPECT_TRUE(std::dynamic_pointer_cast<LocalNotificationServiceImpl>(notifications));
    const auto auth = registry.find<AuthRepository>();
    const auto sync = registry.find<SyncRepository>();
    EXPECT_TRUE(std::dynamic_pointer_cast<SyncRepositoryImpl>(sync));
    EXPECT_TRUE(registry.isRegistered<WsRepository>());
    EXPECT_TRUE(registry.isRegistered<NetworkListenerRepository>());
    EXPECT_TRUE(registry.isRegistered<SavedGeofenceRepository>());
    EXPECT_TRUE(registry.isRegistered<FaceRecognitionService>());
    EXPECT_TRUE(registry.isRegistered<UpdateRepository>());
    EXPECT_TRUE(registry.isRegistered<UpdateViewModel>());

    QStringList again;
    // A second call gives back the service that is already there and reports no rows.
    EXPECT_EQ(setup(again), notifications);
    EXPECT_TRUE(again.isEmpty()) << "nothing is registered twice";
    EXPECT_EQ(registry.find<AuthRepository>(), auth);
    EXPECT_EQ(registry.find<SyncRepository>(), sync);

    // Once the registry dropped them (a test's clean-up), a new call registers anew.
    registry.reset();
    QStringList fresh;
    // The variable notifications still holds the old service, so the new one cannot be placed at
    // the same address, and different pointers really mean a different object.
    EXPECT_NE(setup(fresh), notifications);
    EXPECT_EQ(fresh, kRegistrationOrder);
}

TEST(LaterStart, RaisesTheWindowAndOpensOnlyAValidNotificationsConversation)
{
    ManualClock clock;
    auto navigator = std::make_shared<RecordingNavigator>();
    ServiceRegistry &registry = ServiceRegistry::instance();
    registry.put<Navigator>(navigator);
    registry.put<LocalNotificationService>(std::make_shared<LocalNotificationServiceImpl>(std::make_shared<RecordingPlatform>(), clock));
    const QString prefix = QString::fromLatin1(kNotificationPayloadArgument);

    // Starting the program again without arguments only brings the running window to the front.
    actOnLaterStart({});
    EXPECT_EQ(navigator->raised, 1);
    EXPECT_TRUE(navigator->opened.isEmpty());

    // The payload is found behind an unrelated argument. The id also shows what is accepted:
    // letters of both cases, a digit, an underscore and a hyphen.
    actOnLaterStart({QStringLiteral("--other"), prefix + LocalNotificationServiceImpl::payloadFor(QStringLiteral("conv_1-A"))});
    EXPECT_EQ(navigator->opened, QStringList{QStringLiteral("conv_1-A")});
    EXPECT_EQ(navigator->route, QStringLiteral("/messages"));

    // Each id breaks the rule in its own way: path characters, a space, and a length of 65. The
    // last consists of permitted letters, so only its length can be the reason it is refused.
    for (const QString &hostile : {QStringLiteral("../../etc"), QStringLiteral("a b"), QString(65, QLatin1Char('x'))})
        actOnLaterStart({prefix + LocalNotificationServiceImpl::payloadFor(hostile)});
    actOnLaterStart({prefix + QStringLiteral("{not json")});
    // The list still holds the one id from before, so none of the four refused calls navigated.
    EXPECT_EQ(navigator->opened, QStringList{QStringLiteral("conv_1-A")}) << "refused ids open nothing";
    // This test has no fixture, so it clears the registry itself, while the local clock and
    // navigator still exist.
    registry.reset(true);
}

// The end of the event loop takes the root view down first, then what the screens keep for the
// whole process, then the outside requests' network manager, all while the application object
// stands. (Its own suite: it ends the event loop of the process it runs in.)
TEST(ProgramExit, TheRootViewGoesFirstThenTheProcessObjectsThenTheNetwork)
{
    // Becomes null when the window is destroyed, so the test can watch it go without owning it.
    QPointer<QWindow> window;
    HostView::setPresenter([&](QWindow *shown) { window = shown; });
    ProgramSteps steps;
    test::runSync(steps.runRootView(AppRoute::login));
    HostView::setPresenter({});
    ASSERT_FALSE(window.isNull());

    test::FakeHttpServer server;
    server.setHandler([](const test::FakeHttpServer::Request &) { return test::FakeHttpServer::json("{}"); });
    // The first request brings the shared network manager into being, so the count below includes
    // it.
    test::runSync(httpGet(server.url(QStringLiteral("/first"))));
    const qsizetype managers = QCoreApplication::instance()->findChildren<QNetworkAccessManager *>().size();
    const QUrl page(test::runSync(CallAssetServer::ensureStarted()));
    // This object belongs to what is kept for the whole process; its destruction marks the moment
    // that group is taken down.
    const QPointer<MediaPlaybackEvents> events = MediaPlaybackCoordinator::events();
    bool windowGoneFirst = false;
    // Runs while the events object is being destroyed and notes whether the window was already
    // gone, which proves the order and not just the final state.
    QObject::connect(events.data(), &QObject::destroyed, [&] { windowGoneFirst = window.isNull(); });

    // Sends the signal without ending the event loop. The direct connection runs the call on the
    // spot, and the slots connected directly to the signal have finished before the checks below.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(events.isNull());
    EXPECT_TRUE(windowGoneFirst);
    // Exactly one manager goes, the one behind httpGet; others under the application object may
    // stay.
    EXPECT_EQ(QCoreApplication::instance()->findChildren<QNetworkAccessManager *>().size(), managers - 1);
    QTcpSocket late;
    late.connectToHost(QStringLiteral("127.0.0.1"), page.port());
    // connectToHost leaves the unconnected state, so being back in it means that the attempt has
    // ended. A refused connection then shows that the asset server no longer listens on its port.
    EXPECT_TRUE(test::processEventsUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_EQ(late.error(), QAbstractSocket::ConnectionRefusedError);
    // Objects released with deleteLater are destroyed here explicitly, because no event loop is
    // running that would do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ServiceRegistry::instance().reset(true);
}

} // namespace
