/*
 * Turns a burn time into a countdown. The setters store their value and synchronise() recomputes
 * the rest from the clock, so a late tick can't make the count drift. Until componentComplete()
 * runs, synchronise() returns at once, and values set before that are picked up by the call there.
 */
#include "ui/conversation/bar_modifier_state.h"

#include "ui/conversation/message_format.h"
#include "ui/components/screen_context.h"

#include <QPointer>

namespace tolvic {

BarModifierState::BarModifierState(QObject *parent)
    : QObject(parent)
{
}

void BarModifierState::componentComplete()
{
    m_complete = true;
    synchronise();
}

BarModifierState::~BarModifierState() = default;

void BarModifierState::setBurnAt(const QDateTime &burnAt)
{
    if (burnAt == m_burnAt && burnAt.isValid() == m_burnAt.isValid())
        return;
    m_burnAt = burnAt;
    // A new time re-arms the expired signal.
    m_expiredCalled = false;
    emit burnAtChanged();
    synchronise();
}

void BarModifierState::setReadOnce(bool readOnce)
{
    if (readOnce == m_isReadOnce)
        return;
    m_isReadOnce = readOnce;
    emit isReadOnceChanged();
    synchronise();
}

QString BarModifierState::remainingText() const
{
    return message_format::burnRemaining(m_remaining);
}

void BarModifierState::synchronise()
{
    if (!m_complete)
        return;
    if (m_isReadOnce) {
        m_timer.reset();
        if (m_remaining != 0) {
            m_remaining = 0;
            emit remainingChanged();
        }
        return;
    }
    if (!m_burnAt.isValid()) {
        const bool wasTicking = m_timer != nullptr;
        m_timer.reset();
        if (m_remaining != 0 || wasTicking) {
            m_remaining = 0;
            emit remainingChanged();
        }
        return;
    }
    const std::int64_t millis = screenClock().nowUtc().msecsTo(m_burnAt);
    // Rounding down means 2500 ms counts as 2 and 999 ms as 0, so expiry comes within the last
    // second before burnAt.
    const std::int64_t remaining = millis > 0 ? millis / 1000 : 0;
    const bool changed = remaining != m_remaining;
    m_remaining = remaining;
    if (remaining == 0) {
        const bool wasTicking = m_timer != nullptr;
        m_timer.reset();
        if (changed || wasTicking)
            emit remainingChanged();
        if (!m_expiredCalled) {
            // Set before the emit, so a handler that leads back into synchronise() can't raise the
            // signal twice.
            m_expiredCalled = true;
            emit expired();
        }
        return;
    }
    if (!m_timer) {
        // A timer callback, not async work: it checks the state it may outlive.
        QPointer<BarModifierState> self(this);
        m_timer = screenClock().startTimer(std::chrono::seconds(1), true, [self] {
            if (self)
                self->synchronise();
        });
        // Emitted even when the number is unchanged, because ticking also notifies through this
        // signal and has just become true.
        emit remainingChanged();
        return;
    }
    if (changed)
        emit remainingChanged();
}

} // namespace tolvic
