#pragma once

#include "backend/async/wake_state.h"

#include <memory>

namespace tolvic {

// Counts wakes for one loop. Every wake that arrives while the loop listens, also while it is
// busy with a round, causes one more round (ten wakes, ten rounds); a wake while no loop
// listens is lost. Used like WakeSignal:
//
//   counter.listen();
//   for (;;) {
//       const bool more = co_await counter.next();
//       if (!more) break;
//       co_await fetchOnce();
//   }
//
// Only one loop may wait at a time. The counter may be destroyed while its loop waits or a
// resumption is queued: the loop then resumes with false.
class WakeCounter {
public:
    // Not listening until listen().
    WakeCounter();
    WakeCounter(const WakeCounter &) = delete;
    WakeCounter &operator=(const WakeCounter &) = delete;
    ~WakeCounter();

    // A loop starts listening: wakes count from zero on.
    void listen();
    void wake();
    // The loop stops listening: pending wakes are dropped, a waiting or later next() answers false.
    void close();

    bool isListening() const { return !m_state->closed; }
    int pendingCount() const { return m_state->pending; }

    // Answers true once a wake is pending (consuming one), false when not listening.
    detail::WakeAwaiter next() { return detail::WakeAwaiter(m_state); }

private:
    std::shared_ptr<detail::WakeState> m_state;
};

} // namespace tolvic
