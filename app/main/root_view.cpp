#include "main/root_view.h"

#include "backend/logger.h"
#include "backend/platform/host_view.h"

#include <QCoreApplication>
#include <QQmlApplicationEngine>

namespace tolvic {

QQuickWindow *runRootView()
{
    // Owned by the application object, so that the window goes before Qt itself.
    auto *engine = new QQmlApplicationEngine(QCoreApplication::instance());
    engine->load(QUrl(QStringLiteral("qrc:/tolvic/main/RootView.qml")));
    const auto roots = engine->rootObjects();
    auto *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (!window) {
        logger().e(QStringLiteral("The root view could not be created"));
        delete engine;
        return nullptr;
    }
    HostView::present(window);
    return window;
}

} // namespace tolvic
