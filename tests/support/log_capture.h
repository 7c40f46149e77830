/*
 * Hooks into the shared logger for the object's lifetime and keeps its events in order, for tests
 * to filter by level or search for text. The level is saved first and put back at the end.
 */
#pragma once

#include "backend/logger.h"

#include <QList>

namespace tolvic::test {

// Captures every line the shared logger writes while alive, at trace level and up.
class LogCapture {
public:
    LogCapture()
        : m_previousLevel(Logger::level())
    {
        Logger::setLevel(LogLevel::trace);
        logger().setSink([this](const LogEvent &event) { m_events.append(event); });
    }
    ~LogCapture()
    {
        // The sink points into this object, so it must go before m_events does. A sink set earlier
        // is not restored.
        logger().setSink({});
        Logger::setLevel(m_previousLevel);
    }

    const QList<LogEvent> &events() const { return m_events; }
    QList<LogEvent> at(LogLevel level) const
    {
        QList<LogEvent> result;
        for (const auto &event : m_events) {
            if (event.level == level)
                result.append(event);
        }
        return result;
    }
    bool contains(const QString &needle) const
    {
        for (const auto &event : m_events) {
            if (event.message.contains(needle) || event.error.contains(needle) || event.stackTrace.contains(needle))
                return true;
        }
        return false;
    }

private:
    LogLevel m_previousLevel;
    QList<LogEvent> m_events;
};

} // namespace tolvic::test
