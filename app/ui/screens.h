#pragma once

#include "ui/routes/app_route.h"

#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <functional>
#include <memory>

class QQmlEngine;

namespace tolvic {

class AppRouter;

// Before the first QML engine: the Material style of Qt Quick Controls.
void prepareScreens();
// Lets `engine` find the screens' QML modules (compiled into this library).
void addScreenImportPaths(QQmlEngine &engine);
// The program's icon (assets/icons/, compiled in) at every size it is drawn at.
QIcon applicationIcon();

// The application's root view: one window holding the routes (starting with `initialRoute`),
// the toasts, the update dialog and the forced-update layer, with the program's icon. Registers
// the router as the
// Navigator and ScreenNavigator of the service registry. The window is shown by the caller
// (or at once when `show` is true). Without `faceEnrollmentGate` the conversations go without the
// face-enrolment gate (test programs whose flows are not about faces).
struct RootView {
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::shared_ptr<AppRouter> router;
    QQuickWindow *window = nullptr;
};
RootView startRootView(AppRoute initialRoute, bool show = true, bool faceEnrollmentGate = true);

// Ends what the screens keep for the whole process (the media players and their events object,
// the call page's server, the map tiles waiting to be fetched), after the root view went and
// while the application object still stands.
void releaseScreensProcessObjects();

// What a root view does once, when its window has drawn its first frame (the start is over then):
// by default releaseFreeHeapMemory, which gives back what the start left free in the threads'
// heaps. Replaced by tests that check when it runs; an empty function restores the default.
void setAfterRootViewFirstFrame(std::function<void()> action);

} // namespace tolvic
