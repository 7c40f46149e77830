#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace tolvic {

// How long a message lives after it is opened: the burn timers the composer offers. `value` is in
// milliseconds; 0 means the message is shown once and burnt when its view closes.
enum class BurnDuration {
    onceRead,
    fiveSeconds,
    tenSeconds,
    thirtySeconds,
    oneMinute,
    fiveMinutes,
    thirtyMinutes,
    oneHour,
    fourHours,
    eightHours,
    twelveHours,
    oneDay,
};

inline constexpr std::array<BurnDuration, 12> kBurnDurations{
    BurnDuration::onceRead,  BurnDuration::fiveSeconds, BurnDuration::tenSeconds,    BurnDuration::thirtySeconds,
    BurnDuration::oneMinute, BurnDuration::fiveMinutes, BurnDuration::thirtyMinutes, BurnDuration::oneHour,
    BurnDuration::fourHours, BurnDuration::eightHours,  BurnDuration::twelveHours,   BurnDuration::oneDay,
};

// The duration in milliseconds.
std::int64_t value(BurnDuration duration);
// The short text of the burn-time chooser ("Once Read", "5s", …).
QString label(BurnDuration duration);

} // namespace tolvic
