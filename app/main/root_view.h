#pragma once

#include <QQuickWindow>

namespace tolvic {

// Creates the application's root view (its window hidden) and hands the window to the host
// through HostView. The view lives until the application object goes. nullptr when the view
// could not be created (logged).
QQuickWindow *runRootView();

} // namespace tolvic
