#pragma once

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <optional>

namespace tolvic {

// Wakes one loop. Wakes that arrive while the loop is busy coalesce into exactly one more
// round; wakes while the loop waits release it at once.
//
//   for (;;) {
//       const bool more = co_await wake.next(); // GCC 12 miscompiles co_await in a loop condition
//       if (!more) break;
//       co_await fetchOnce();
//   }
class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal &) = delete;
    WakeSignal &operator=(const WakeSignal &) = delete;
    ~WakeSignal();

    void wake();
    // Ends the loop: a waiting or later next() answers false.
    void close();
    // Re-opens a closed signal, with no wake pending.
    void reset();

    bool isClosed() const { return m_closed; }
    bool isPending() const { return m_pending; }

    // Answers true once a wake is pending (consuming it), false when closed.
    QCoro::Task<bool> next();

private:
    struct Awaiter {
        WakeSignal *signal;
        bool await_ready() const noexcept { return signal->m_pending || signal->m_closed; }
        void await_suspend(std::coroutine_handle<> handle) { signal->m_waiter = handle; }
        void await_resume() const noexcept {}
    };

    void resumeWaiter();

    bool m_pending = false;
    bool m_closed = false;
    std::optional<std::coroutine_handle<>> m_waiter;
};

} // namespace tolvic
