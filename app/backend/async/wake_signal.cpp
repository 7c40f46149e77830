#include "backend/async/wake_signal.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tolvic {

WakeSignal::~WakeSignal()
{
    // A waiter still parked here would never resume; its owner must close() first.
    Q_ASSERT(!m_waiter);
}

void WakeSignal::wake()
{
    if (m_closed)
        return;
    m_pending = true;
    resumeWaiter();
}

void WakeSignal::close()
{
    m_closed = true;
    m_pending = false;
    resumeWaiter();
}

void WakeSignal::reset()
{
    m_closed = false;
    m_pending = false;
}

void WakeSignal::resumeWaiter()
{
    if (!m_waiter)
        return;
    auto handle = *m_waiter;
    m_waiter.reset();
    // Resume from the event loop so that wake() never runs the loop body inside the caller.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<bool> WakeSignal::next()
{
    co_await Awaiter{this};
    if (m_closed)
        co_return false;
    m_pending = false;
    co_return true;
}

} // namespace tolvic
