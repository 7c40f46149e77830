#pragma once

#include "backend/async/clock.h"
#include "ui/components/toast_host.h"

namespace tolvic::test {

namespace detail {
// Made before the toast host and gone after it: the host's timers run on it.
struct ToastClock {
    ManualClock toastClock;
};
} // namespace detail

// The screens' toast host for a test: a toast stays until it is dismissed, as its closing time runs
// on a clock of the test's own (moved only by the test). The test reads what was shown however long
// the work after it took; on a loaded machine that can be longer than a toast's five seconds.
class HeldToasts : private detail::ToastClock, public ToastHost {
public:
    HeldToasts() { setClock(toastClock); }
};

} // namespace tolvic::test
