#include "main/program_steps.h"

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

// The root view lives until the event loop ends, so that its windows go before Qt does.
void keepRootView(RootView view)
{
    auto *kept = new RootView(std::move(view));
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [kept] { delete kept; });
}

} // namespace

QCoro::Task<> ProgramSteps::runRootView(AppRoute initialRoute)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    // Made hidden while the media library's check may still run; shown (by the host, which shows
    // it once its first frame is drawn, or by itself) only once the check has passed. A failed
    // check ends the start here and the window goes with `view`.
    RootView view = startRootView(initialRoute, false);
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
    keepRootView(std::move(view));
    HostView::present(window);
    if (const auto updates = registry.tryFind<UpdateViewModel>())
        updates->startPeriodicChecks();
    co_return;
}

} // namespace tolvic
