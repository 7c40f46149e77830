#include "main/main.h"

#include "backend/app_config.h"
#include "backend/assets.h"
#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/box/box_store.h"
#include "backend/cache/profile_picture_cache.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/native/native_bridge.h"
#include "backend/repository/session_controller.h"
#include "backend/repository/sign_in_services.h"
#include "backend/platform/host_view.h"
#include "backend/prefs.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "backend/update/update_repository.h"
#include "backend/async/task_scope.h"
#include "backend/logger.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>
#include <memory>

namespace tolvic {

namespace {

// The root view lives until the event loop ends, so that its windows go before Qt does.
void keepRootView(RootView view)
{
    auto *kept = new RootView(std::move(view));
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [kept] { delete kept; });
}

} // namespace

QCoro::Task<> main(QStringList arguments)
{
    BrandConfig brandConfig;
    brandConfig.prodEnvJson = loadAssetText(QStringLiteral("env/prod.json"));
    brandConfig.stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));
    // Not awaited: main returns once the start-up runs. A failing start-up ends the program.
    startDetached(appMain(std::move(arguments), std::move(brandConfig)), QStringLiteral("The application's start"),
                  [](std::exception_ptr failure) {
                      try {
                          std::rethrow_exception(failure);
                      } catch (const std::exception &error) {
                          std::fprintf(stderr, "Tolvic Desktop could not start: %s\n", error.what());
                      } catch (...) {
                          std::fprintf(stderr, "Tolvic Desktop could not start\n");
                      }
                      QCoreApplication::exit(1);
                  });
    co_return;
}

QCoro::Task<> mainWithUtf8Arguments(std::vector<std::string> arguments)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(arguments.size()));
    for (const std::string &argument : arguments)
        list.append(QString::fromUtf8(argument.data(), static_cast<qsizetype>(argument.size())));
    co_await main(std::move(list));
}

// A user signed in when the program last ran: open their database and start the signed-in loops.
static QCoro::Task<> resumeStoredSignIn(std::shared_ptr<SessionController> sessions)
{
    const std::optional<QString> userId = Prefs::loggedInUserId();
    const std::optional<QString> deviceId = Prefs::loggedInDeviceId();
    if (!userId || !deviceId)
        co_return;
    const std::shared_ptr<Database> database = SessionController::openUserDatabase(*userId);
    auto scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + *userId);
    QCoro::Task<UserSession> starting = sessions->start(*userId, *deviceId, database, scope);
    co_await std::move(starting);
}

// The start-up, as far as the services it starts exist: configuration, native bridge, box store,
// preferences, both Olm implementations, the sign-in services, the picture cache, a stored
// sign-in, the update check, then the root view.
QCoro::Task<> appMain(QStringList arguments, BrandConfig brandConfig)
{
    Q_UNUSED(arguments);
    auto &registry = ServiceRegistry::instance();
    registry.put<BrandConfig>(std::make_shared<BrandConfig>(std::move(brandConfig)));
    QCoro::Task<> bridge = NativeBridge::init();
    co_await std::move(bridge);
    const QString supportDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(supportDir);
    BoxStore::instance().setHomeDirectory(supportDir);
    auto config = co_await createAppConfig();
    registry.put<AppConfig>(config, true);
    auto secrets = co_await SecretStore::open(supportDir);
    registry.put<SecretStore>(secrets, true);
    co_await Prefs::init();
    QCoro::Task<> olm = olmInit();
    co_await std::move(olm);
    QCoro::Task<> vodozemac = vodozemacInit();
    co_await std::move(vodozemac);
    const std::shared_ptr<SessionController> sessions = registerSignInServices();
    co_await ProfilePictureCache::instance().initialize();
    auto updates = registry.put<UpdateRepository>(std::make_shared<UpdateRepositoryImpl>(QCoreApplication::applicationVersion()));
    auto updateViewModel = registry.put<UpdateViewModel>(std::make_shared<UpdateViewModel>(updates, Clock::system()));
    const AppRoute first = Prefs::isLoggedIn() ? AppRoute::messages : AppRoute::login;
    std::exception_ptr resumeFailure;
    try {
        QCoro::Task<> resuming = resumeStoredSignIn(sessions);
        co_await std::move(resuming);
    } catch (...) {
        resumeFailure = std::current_exception();
    }
    if (resumeFailure)
        logger().e(QStringLiteral("Error while resuming the stored sign-in"), describeException(resumeFailure));
    // Hidden: the host shows the window once its first frame is drawn.
    RootView view = startRootView(first, !HostView::hasPresenter());
    if (!view.window)
        throw TextException(QStringLiteral("The root view could not be created"));
    QWindow *window = view.window;
    keepRootView(std::move(view));
    HostView::present(window);
    updateViewModel->startPeriodicChecks();
}

} // namespace tolvic
