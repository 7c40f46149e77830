#pragma once

#include <qcoro/qcorotask.h>

namespace tolvic {

// Asks the host to allow (true) or forbid (false) screen capture of the window. Never fails:
// an error answer or a missing host handler is logged.
QCoro::Task<> setScreenshotEnabled(bool enabled);

} // namespace tolvic
