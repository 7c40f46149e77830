#pragma once

#include "backend/async/wake_state.h"

#include <memory>
#include <stdexcept>

namespace tolvic {

// A second loop awaited next() on a signal that already has one waiting.
class WakeWaiterException : public std::logic_error {
public:
    WakeWaiterException();
};

// Wakes one loop. Wakes that arrive while the loop is busy coalesce into exactly one more
// round; wakes while the loop waits release it at once.
//
//   for (;;) {
//       const bool more = co_await wake.next();
//       if (!more) break;
//       co_await fetchOnce();
//   }
//
// Only one loop may wait at a time. The signal may be destroyed while its loop waits or a
// resumption is queued: the loop then resumes with false.
class WakeSignal {
public:
    WakeSignal();
    WakeSignal(const WakeSignal &) = delete;
    WakeSignal &operator=(const WakeSignal &) = delete;
    ~WakeSignal();

    void wake();
    // Ends the loop: a waiting or later next() answers false.
    void close();
    // Re-opens a closed signal, with no wake pending.
    void reset();

    bool isClosed() const { return m_state->closed; }
    bool isPending() const { return m_state->pending > 0; }

    // Answers true once a wake is pending (consuming it), false when closed.
    detail::WakeAwaiter next() { return detail::WakeAwaiter(m_state); }

private:
    std::shared_ptr<detail::WakeState> m_state;
};

} // namespace tolvic
