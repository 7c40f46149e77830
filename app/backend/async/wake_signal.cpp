#include "backend/async/wake_signal.h"

namespace tolvic {

WakeWaiterException::WakeWaiterException()
    : std::logic_error("A second loop waits on the same wake signal")
{
}

WakeSignal::WakeSignal()
    : m_state(std::make_shared<detail::WakeState>())
{
}

WakeSignal::~WakeSignal()
{
    // A loop still parked here resumes with false instead of never.
    m_state->close();
}

void WakeSignal::wake()
{
    m_state->wake(false);
}

void WakeSignal::close()
{
    m_state->close();
}

void WakeSignal::reset()
{
    m_state->closed = false;
    m_state->pending = 0;
}

} // namespace tolvic
