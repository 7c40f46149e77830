#pragma once

#include <coroutine>
#include <memory>

namespace tolvic::detail {

// What a wake signal and its one waiting loop share. The waiter's awaiter holds it too, so the
// signal object may be destroyed while a resumption is queued.
struct WakeState {
    int pending = 0;
    bool closed = false;
    // The one loop parked in next(), from its suspension until it has resumed, and the answer
    // it resumes with (unless the signal closed meanwhile).
    std::coroutine_handle<> waiter;
    bool resumeQueued = false;
    bool answer = false;

    // A wake: releases a parked loop at once (consuming the wake), otherwise adds one pending
    // wake (`counting`) or makes sure one is pending.
    void wake(bool counting);
    // Drops pending wakes; a parked or later next() answers false.
    void close();

private:
    void release(bool value);
};

// `co_await signal.next()`: true once a wake is pending (consuming one), false when closed.
class WakeAwaiter {
public:
    explicit WakeAwaiter(std::shared_ptr<WakeState> state)
        : m_state(std::move(state))
    {
    }
    // A second loop waiting on the same signal is a programming error: it asserts in debug
    // builds and throws WakeWaiterException otherwise, instead of silently replacing the first.
    bool await_ready() const;
    void await_suspend(std::coroutine_handle<> handle);
    bool await_resume();

private:
    std::shared_ptr<WakeState> m_state;
    bool m_parked = false;
};

} // namespace tolvic::detail
