#include "backend/async/wake_state.h"

#include "backend/async/resume.h"
#include "backend/async/wake_signal.h"

#include <QtGlobal>

namespace tolvic::detail {

void WakeState::wake(bool counting)
{
    if (closed)
        return;
    if (waiter && !resumeQueued) {
        release(true);
        return;
    }
    pending = counting ? pending + 1 : 1;
}

void WakeState::close()
{
    closed = true;
    pending = 0;
    if (waiter && !resumeQueued)
        release(false);
}

void WakeState::release(bool value)
{
    answer = value;
    resumeQueued = true;
    // From the event loop so that wake() never runs the loop body inside the caller.
    resumeFromEventLoop(waiter);
}

bool WakeAwaiter::await_ready() const
{
    if (m_state->waiter) {
        Q_ASSERT_X(false, "WakeSignal", "a second loop waits on the same wake signal");
        throw WakeWaiterException();
    }
    if (m_state->closed)
        return true;
    return m_state->pending > 0;
}

void WakeAwaiter::await_suspend(std::coroutine_handle<> handle)
{
    m_state->waiter = handle;
    m_state->resumeQueued = false;
    m_parked = true;
}

bool WakeAwaiter::await_resume()
{
    if (m_parked) {
        m_parked = false;
        m_state->waiter = {};
        m_state->resumeQueued = false;
        // A close after the release still wins: the loop ends instead of running once more.
        return m_state->answer && !m_state->closed;
    }
    if (m_state->closed)
        return false;
    --m_state->pending;
    return true;
}

} // namespace tolvic::detail
