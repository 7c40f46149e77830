#include "main/startup.h"

#include "backend/app_config.h"
#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/box/box_store.h"
#include "backend/cache/profile_picture_cache.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/logger.h"
#include "backend/native/native_bridge.h"
#include "backend/native/native_functions.h"
#include "backend/notifications/freedesktop_notification_platform.h"
#include "backend/notifications/local_notification_service.h"
#include "backend/package_info.h"
#include "backend/prefs.h"
#include "backend/repository/session/session_controller.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"
#include "backend/async/task_scope.h"
#include "backend/utils/screenshot.h"
#include "main/face_layer.h"
#include "main/later_start.h"
#include "main/setup_di.h"
#include "ui/call/call_view_model.h"
#include "ui/call/start_call.h"
#include "ui/conversation/call_starter.h"
#include "ui/media/mpv_media_player.h"
#include "ui/update/update_view_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace tolvic {

std::optional<TitleBarArguments> titleBarArguments(const QStringList &arguments)
{
    if (arguments.size() < 2 || arguments.at(0) != QLatin1String("web_view_title_bar"))
        return std::nullopt;
    bool ok = false;
    TitleBarArguments parsed;
    parsed.windowId = arguments.at(1).toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    if (arguments.size() > 2) {
        const int padding = arguments.at(2).toInt(&ok, 10);
        parsed.topPadding = ok ? padding : 0;
    }
    return parsed;
}

StartupSteps::StartupSteps()
    : StartupSteps(Clock::system())
{
}

StartupSteps::StartupSteps(Clock &clock)
    : m_clock(&clock)
{
}

StartupSteps::~StartupSteps() = default;

void StartupSteps::onStep(const QString &) {}

void StartupSteps::runTitleBar(TitleBarArguments)
{
    // The web-view window component draws its own title bar for the window; this program has no
    // such component yet, so the instance has nothing more to do.
}

std::function<std::optional<QString>()> StartupSteps::startMediaLibraryCheck()
{
    auto check = std::make_shared<MpvMediaPlayer::LibraryCheck>(MpvMediaPlayer::LibraryCheck::start());
    return [check] { return check->result(); };
}

QCoro::Task<> StartupSteps::initializeMediaLibrary()
{
    m_mediaLibraryCheck = QtConcurrent::run(startMediaLibraryCheck());
    co_return;
}

QCoro::Task<> StartupSteps::mediaLibraryChecked()
{
    if (!m_mediaLibraryCheck)
        co_return;
    const QFuture<std::optional<QString>> check = *m_mediaLibraryCheck;
    const std::optional<QString> error = co_await check;
    if (error)
        throw TextException(QStringLiteral("The media library could not start: ") + *error);
}

void StartupSteps::prepareTemporaryDirectory()
{
    QDir().mkpath(QDir::tempPath());
}

QCoro::Task<> StartupSteps::initializeNativeBridge()
{
    QCoro::Task<> starting = NativeBridge::init();
    co_await std::move(starting);
    // Voice recordings read the default microphone (Qt Multimedia's, in the face layer, which the
    // first recording loads).
    audio_recorder::setPcmSource(lazyMicrophoneSource());
}

void StartupSteps::readyWindowManager()
{
    // The host program owns the window: it places, sizes and shows it.
}

void StartupSteps::silenceLogger()
{
    Logger::setLevel(LogLevel::off);
}

QString StartupSteps::supportDirectory()
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(directory);
    return directory;
}

QCoro::Task<std::shared_ptr<SecretStore>> StartupSteps::openSecretStore(QString supportDirectory)
{
    QCoro::Task<std::shared_ptr<SecretStore>> opening = SecretStore::open(std::move(supportDirectory));
    std::shared_ptr<SecretStore> store = co_await std::move(opening);
    co_return store;
}

void StartupSteps::sendScreenshotSetting(bool allowScreenshots)
{
    startDetached(setScreenshotEnabled(allowScreenshots), QStringLiteral("Error while setting content protection flag"));
}

std::shared_ptr<NotificationPlatform> StartupSteps::notificationPlatform(std::optional<QString> launchPayload)
{
    return std::make_shared<FreedesktopNotificationPlatform>(QDBusConnection::sessionBus(), std::move(launchPayload));
}

QCoro::Task<> StartupSteps::runRootView(AppRoute)
{
    QCoro::Task<> checked = mediaLibraryChecked();
    co_await std::move(checked);
}

void ensureCallViewModel(Clock &clock)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    // The conversations' call buttons start calls through this.
    if (!registry.tryFind<CallStarter>())
        registry.put<CallStarter>(std::make_shared<CallStarter>(CallStarter{&startCall}), true);
    if (registry.tryFind<CallViewModel>())
        return;
    CallViewModel::Options options;
    options.clock = &clock;
    // The forced-update screen covers the call overlay and takes every input: a call could
    // neither be seen nor answered there.
    options.refusesIncomingCalls = [] {
        const std::shared_ptr<UpdateViewModel> updates = ServiceRegistry::instance().tryFind<UpdateViewModel>();
        return updates && updates->state().showsForcedUpdate();
    };
    registry.put<CallViewModel>(std::make_shared<CallViewModel>(options));
}

namespace {

// The steps after the media library's check, up to the root view.
QCoro::Task<> runStartupAfterMediaLibrary(QStringList arguments, BrandConfig brandConfig, std::shared_ptr<StartupSteps> steps)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    steps->onStep(QStringLiteral("temporaryDirectory"));
    steps->prepareTemporaryDirectory();

    steps->onStep(QStringLiteral("BrandConfig"));
    registry.put<BrandConfig>(std::make_shared<BrandConfig>(std::move(brandConfig)));

    steps->onStep(QStringLiteral("NativeBridge.init"));
    QCoro::Task<> bridge = steps->initializeNativeBridge();
    co_await std::move(bridge);

    steps->onStep(QStringLiteral("windowManager"));
    steps->readyWindowManager();

    steps->onStep(QStringLiteral("logger"));
    steps->silenceLogger();

    steps->onStep(QStringLiteral("boxStore"));
    const QString supportDir = steps->supportDirectory();
    logger().d(QStringLiteral("Support dir: ") + supportDir);
    BoxStore::instance().setHomeDirectory(supportDir);

    steps->onStep(QStringLiteral("AppConfig"));
    QCoro::Task<std::shared_ptr<AppConfig>> configuring = registry.putAsync<AppConfig>(&createAppConfig, true);
    co_await std::move(configuring);

    steps->onStep(QStringLiteral("packageInfo"));
    registry.put<PackageInfo>(std::make_shared<PackageInfo>(PackageInfo::fromVersionText(QCoreApplication::applicationVersion())));

    steps->onStep(QStringLiteral("setScreenshotEnabled"));
    steps->sendScreenshotSetting(appConfig().environment.allowScreenshots);

    // The preferences keep their tokens under a key of the installation's secret store.
    steps->onStep(QStringLiteral("Prefs.init"));
    QCoro::Task<std::shared_ptr<SecretStore>> opening = steps->openSecretStore(supportDir);
    std::shared_ptr<SecretStore> secrets = co_await std::move(opening);
    registry.put<SecretStore>(std::move(secrets), true);
    QCoro::Task<> prefs = Prefs::init();
    co_await std::move(prefs);

    steps->onStep(QStringLiteral("olmInit"));
    QCoro::Task<> olm = olmInit();
    co_await std::move(olm);
    steps->onStep(QStringLiteral("vodozemacInit"));
    QCoro::Task<> vodozemac = vodozemacInit();
    co_await std::move(vodozemac);

    steps->onStep(QStringLiteral("_setupDI"));
    SetupDIOptions services;
    services.clock = &steps->clock();
    services.notifications = steps->notificationPlatform(notificationLaunchPayload(arguments));
    const std::shared_ptr<LocalNotificationService> notifications = _setupDI(std::move(services));
    steps->onStep(QStringLiteral("LocalNotificationService.init"));
    QCoro::Task<> notifying = notifications->init();
    co_await std::move(notifying);
    // A later start that came while this one was still on its way.
    if (const std::optional<QString> early = takeEarlyLaterStartPayload()) {
        if (const auto impl = std::dynamic_pointer_cast<LocalNotificationServiceImpl>(notifications))
            impl->handlePayload(*early);
    }

    steps->onStep(QStringLiteral("ProfilePictureCache.initialize"));
    QCoro::Task<> cache = ProfilePictureCache::instance().initialize();
    co_await std::move(cache);

    steps->onStep(QStringLiteral("initialRoute"));
    AppRoute initialRoute = Prefs::isLoggedIn() ? AppRoute::messages : AppRoute::login;

    const std::optional<QString> userId = Prefs::loggedInUserId();
    if (userId) {
        // The user's database, the client and the loops of the stored sign-in, each step told
        // to `steps` as the session controller takes it.
        const std::optional<QString> deviceId = Prefs::loggedInDeviceId();
        const std::shared_ptr<SessionController> sessions = registry.find<SessionController>();
        SessionController::StartOptions options;
        options.burnOpenedReadOnce = true;
        options.onStep = [steps](const QString &step) { steps->onStep(step); };
        std::exception_ptr failure;
        try {
            QCoro::Task<UserSession> resuming =
                sessions->start(*userId, deviceId.value_or(QString()), SessionController::openUserDatabase(*userId),
                                std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + *userId), std::move(options));
            co_await std::move(resuming);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A stored sign-in that cannot be resumed (its database cannot be opened, the server
            // addresses are missing, …) must not end every later start: the session controller
            // has undone it, and the user signs in again; the e-mail address and the device ids
            // stay, so that the next sign-in restores this device.
            logger().e(QStringLiteral("The stored sign-in could not be resumed; signing in again"), describeException(failure));
            Prefs::clearLoggedInIdsKeepingEmail();
            initialRoute = AppRoute::login;
        }
    }

    steps->onStep(QStringLiteral("CallViewModel"));
    ensureCallViewModel(steps->clock());

    steps->onStep(QStringLiteral("MyApp"));
    QCoro::Task<> running = steps->runRootView(initialRoute);
    co_await std::move(running);
}

} // namespace

QCoro::Task<> runStartup(QStringList arguments, BrandConfig brandConfig, std::shared_ptr<StartupSteps> steps)
{
    // The event loop (the toolkit's binding) exists: the host made it before calling in.
    steps->onStep(QStringLiteral("binding"));

    const std::optional<TitleBarArguments> titleBar = titleBarArguments(arguments);
    if (titleBar) {
        steps->onStep(QStringLiteral("titleBar"));
        steps->runTitleBar(*titleBar);
        co_return;
    }

    steps->onStep(QStringLiteral("mediaLibrary"));
    QCoro::Task<> media = steps->initializeMediaLibrary();
    co_await std::move(media);

    // The check runs on while the next steps do. Whatever happens, the start ends with its result:
    // its failure comes first (it is the earlier step), and no thread of it outlives the start.
    std::exception_ptr failure;
    try {
        QCoro::Task<> rest = runStartupAfterMediaLibrary(std::move(arguments), std::move(brandConfig), steps);
        co_await std::move(rest);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<> checked = steps->mediaLibraryChecked();
    co_await std::move(checked);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tolvic
