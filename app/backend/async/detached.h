#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tolvic {

// Starts `task` without waiting for it. A failure is logged at error level with `what`,
// which a dropped QCoro task would otherwise swallow without a trace.
void startDetached(QCoro::Task<> task, QString what);

// As above, and calls `onError` (on the same thread) with the failure after logging it.
void startDetached(QCoro::Task<> task, QString what, std::function<void(std::exception_ptr)> onError);

} // namespace tolvic
