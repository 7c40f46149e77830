// Start-up to first frame: "bare" opens a plain Qt Quick window, "app" the application's root
// view on the sign-in screen, both the same way (QGuiApplication, QML engine, window, first
// frame drawn); "program" runs the program's whole start-up (native library, box store,
// preferences, both Olm implementations, services, notifications, picture cache) before the same
// root view. Prints the milliseconds from main() to the first frame. bench/first_frame.sh runs
// them repeatedly and reports the ratios.
#include "backend/assets.h"
#include "backend/async/detached.h"
#include "main/startup.h"
#include "ui/screens.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

int main(int argc, char **argv)
{
    QElapsedTimer timer;
    timer.start();
    QGuiApplication app(argc, argv);
    const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;

    std::unique_ptr<QQmlApplicationEngine> engine;
    tolvic::RootView view;
    QQuickWindow *window = nullptr;
    bool reported = false;
    const auto reportFirstFrame = [&](QQuickWindow *shown) {
        QObject::connect(shown, &QQuickWindow::frameSwapped, &app, [&] {
            if (reported)
                return;
            reported = true;
            std::printf("%.2f\n", static_cast<double>(timer.nsecsElapsed()) / 1e6);
            std::fflush(stdout);
            QCoreApplication::quit();
        }, Qt::QueuedConnection);
    };
    if (argc > 1 && std::strcmp(argv[1], "program") == 0) {
        class Steps final : public tolvic::StartupSteps {
        public:
            Steps(tolvic::RootView &view, std::function<void(QQuickWindow *)> shown)
                : m_view(view)
                , m_shown(std::move(shown))
            {
            }
            QCoro::Task<> runRootView(tolvic::AppRoute initialRoute) override
            {
                m_view = tolvic::startRootView(initialRoute, true);
                if (m_view.window)
                    m_shown(m_view.window);
                co_return;
            }

        private:
            tolvic::RootView &m_view;
            std::function<void(QQuickWindow *)> m_shown;
        };
        tolvic::BrandConfig brand;
        brand.prodEnvJson = tolvic::loadAssetText(QStringLiteral("env/prod.json"));
        brand.stageEnvJson = tolvic::loadAssetText(QStringLiteral("env/stage_gcp.json"));
        tolvic::startDetached(tolvic::runStartup({}, brand, std::make_shared<Steps>(view, reportFirstFrame)), QStringLiteral("start-up"),
                              [](std::exception_ptr) { QCoreApplication::exit(1); });
        const int code = app.exec();
        view.engine.reset();
        return code;
    }
    if (bare) {
        tolvic::prepareScreens();
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->loadData("import QtQuick\nimport QtQuick.Controls\nApplicationWindow { width: 1280; height: 720; visible: true }");
        window = engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine->rootObjects().first());
    } else {
        view = tolvic::startRootView(tolvic::AppRoute::login, true);
        window = view.window;
    }
    if (!window)
        return 1;
    reportFirstFrame(window);
    const int code = app.exec();
    view.engine.reset();
    return code;
}
