#include "backend/app_config.h"
#include "backend/assets.h"
#include "backend/async/clock.h"
#include "backend/box/box_store.h"
#include "backend/cache/profile_picture_cache.h"
#include "backend/logger.h"
#include "backend/prefs.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "backend/update/update_repository.h"
#include "main/brand_config.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"

#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <optional>

namespace {

// What the window needs until the full start-up sequence takes over: configuration, box store,
// preferences, picture cache, the update check, then the root view.
QCoro::Task<> startUp(tolvic::RootView *view)
{
    using namespace tolvic;
    auto &registry = ServiceRegistry::instance();
    auto brand = std::make_shared<BrandConfig>();
    brand->prodEnvJson = loadAssetText(QStringLiteral("env/prod.json"));
    brand->stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));
    registry.put<BrandConfig>(brand);
    auto config = co_await createAppConfig();
    registry.put<AppConfig>(config, true);
    const QString supportDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(supportDir);
    BoxStore::instance().setHomeDirectory(supportDir);
    auto secrets = co_await SecretStore::open(supportDir);
    registry.put<SecretStore>(secrets, true);
    co_await Prefs::init();
    co_await ProfilePictureCache::instance().initialize();
    auto updates = registry.put<UpdateRepository>(std::make_shared<UpdateRepositoryImpl>(QCoreApplication::applicationVersion()));
    auto updateViewModel = registry.put<UpdateViewModel>(std::make_shared<UpdateViewModel>(updates, Clock::system()));
    const AppRoute first = Prefs::isLoggedIn() ? AppRoute::messages : AppRoute::login;
    *view = startRootView(first);
    if (!view->window)
        QCoreApplication::exit(1);
    updateViewModel->startPeriodicChecks();
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvic"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvic Desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    tolvic::RootView view;
    bool failed = false;
    std::optional<QCoro::Task<>> running;
    // Started from the event loop, so that a failure can end it.
    QTimer::singleShot(0, &app, [&] {
        running.emplace([](tolvic::RootView *target, bool *failure) -> QCoro::Task<> {
            try {
                co_await startUp(target);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "Tolvic Desktop could not start: %s\n", error.what());
                *failure = true;
                QCoreApplication::exit(1);
            }
        }(&view, &failed));
    });
    const int code = app.exec();
    view.engine.reset();
    return failed ? 1 : code;
}
