/*
 * Forwards a loop's wakes to a shared WakeState that starts closed, so wake() has no effect until
 * listen() opens it.
 */
#include "backend/async/wake_counter.h"

namespace tolvic {

WakeCounter::WakeCounter()
    : m_state(std::make_shared<detail::WakeState>())
{
    m_state->closed = true;
}

WakeCounter::~WakeCounter()
{
    m_state->close();
}

void WakeCounter::listen()
{
    m_state->closed = false;
    m_state->pending = 0;
}

void WakeCounter::wake()
{
    m_state->wake(true);
}

void WakeCounter::close()
{
    m_state->close();
}

} // namespace tolvic
