#pragma once

#include "ui/call/start_call.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace tolvic {

// How a conversation's call buttons reach the calls: the calls module builds on the messages
// screen, so start-up registers its `startCall` here (ServiceRegistry) next to the CallViewModel.
struct CallStarter {
    std::function<QCoro::Task<>(CallMode, CallTarget)> start;
};

} // namespace tolvic
