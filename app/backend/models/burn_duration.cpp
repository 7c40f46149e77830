/*
 * Maps each burn duration to its length in milliseconds and to its short label, with one switch
 * for each.
 */
#include "backend/models/burn_duration.h"

namespace tolvic {

// The lengths are worked out by hand, for example 5 * 60 * 1000 = 300000 for fiveMinutes. Neither
// switch has a default, so compilers that check enum switches can warn when a new enumerator is
// left out.
std::int64_t value(BurnDuration duration)
{
    switch (duration) {
    case BurnDuration::onceRead:
        return 0;
    case BurnDuration::fiveSeconds:
        return 5000;
    case BurnDuration::tenSeconds:
        return 10000;
    case BurnDuration::thirtySeconds:
        return 30000;
    case BurnDuration::oneMinute:
        return 60000;
    case BurnDuration::fiveMinutes:
        return 300000;
    case BurnDuration::thirtyMinutes:
        return 1800000;
    case BurnDuration::oneHour:
        return 3600000;
    case BurnDuration::fourHours:
        return 14400000;
    case BurnDuration::eightHours:
        return 28800000;
    case BurnDuration::twelveHours:
        return 43200000;
    case BurnDuration::oneDay:
        return 86400000;
    }
    // Reached only by a value outside the enumerators; the result is the same 0 that onceRead
    // gives.
    return 0;
}

QString label(BurnDuration duration)
{
    switch (duration) {
    case BurnDuration::onceRead:
        return QStringLiteral("Once Read");
    case BurnDuration::fiveSeconds:
        return QStringLiteral("5s");
    case BurnDuration::tenSeconds:
        return QStringLiteral("10s");
    case BurnDuration::thirtySeconds:
        return QStringLiteral("30s");
    case BurnDuration::oneMinute:
        return QStringLiteral("1m");
    case BurnDuration::fiveMinutes:
        return QStringLiteral("5m");
    case BurnDuration::thirtyMinutes:
        return QStringLiteral("30m");
    case BurnDuration::oneHour:
        return QStringLiteral("1h");
    case BurnDuration::fourHours:
        return QStringLiteral("4h");
    case BurnDuration::eightHours:
        return QStringLiteral("8h");
    case BurnDuration::twelveHours:
        return QStringLiteral("12h");
    case BurnDuration::oneDay:
        return QStringLiteral("1d");
    }
    // A value outside the enumerators gets a null QString, not a substitute text.
    return {};
}

} // namespace tolvic
