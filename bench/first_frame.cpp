// Start-up to first frame: "bare" opens a plain Qt Quick window, "app" the application's root
// view on the sign-in screen, both the same way (QGuiApplication, QML engine, window, first
// frame drawn). Prints the milliseconds from main() to the first frame. bench/first_frame.sh
// runs both repeatedly and reports the ratio.
#include "ui/screens.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QElapsedTimer timer;
    timer.start();
    QGuiApplication app(argc, argv);
    const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;

    std::unique_ptr<QQmlApplicationEngine> engine;
    tolvic::RootView view;
    QQuickWindow *window = nullptr;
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
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        std::printf("%.2f\n", static_cast<double>(timer.nsecsElapsed()) / 1e6);
        std::fflush(stdout);
        QCoreApplication::quit();
    }, Qt::QueuedConnection);
    const int code = app.exec();
    view.engine.reset();
    return code;
}
