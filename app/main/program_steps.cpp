#include "main/program_steps.h"

#include "backend/http/http_transfer.h"
#include "backend/notifications/local_notification_service.h"
#include "backend/platform/host_view.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"

#include <QCoreApplication>

#include <memory>

namespace tolvic {

namespace {

// The end of the event loop, while the application object still stands: the root view (its
// windows, pages and view models) goes first, then the process-lifetime objects it used, then the
// network manager of the outside requests.
void endOfEventLoop(std::shared_ptr<std::unique_ptr<RootView>> kept)
{
    kept->reset();
    releaseScreensProcessObjects();
    releaseHttpNetwork();
}

} // namespace

QCoro::Task<> ProgramSteps::runRootView(AppRoute initialRoute)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    auto kept = std::make_shared<std::unique_ptr<RootView>>();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [kept] { endOfEventLoop(kept); });
    // Made hidden while the media library's check may still run; shown (by the host, which shows
    // it once its first frame is drawn, or by itself) only once the check has passed. A failed
    // check ends the start here and the window goes with `view`.
    RootView view = startRootView(initialRoute, false, faceEnrollmentGate());
    if (!view.window)
        throw TextException(QStringLiteral("The root view could not be created"));
    QCoro::Task<> checked = mediaLibraryChecked();
    co_await std::move(checked);
    QQuickWindow *window = view.window;
    // A conversation opened from a notification at launch is shown once navigation exists.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(window, &QQuickWindow::frameSwapped, window, [once] {
        QObject::disconnect(*once);
        if (const auto notifications = ServiceRegistry::instance().tryFind<LocalNotificationService>())
            notifications->processPendingNavigation();
    });
    *kept = std::make_unique<RootView>(std::move(view));
    HostView::present(window);
    if (const auto updates = registry.tryFind<UpdateViewModel>())
        updates->startPeriodicChecks();
    co_return;
}

} // namespace tolvic
