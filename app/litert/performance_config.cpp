/*
 * Converts acceleration modes to and from their names through one table.
 */
#include "litert/performance_config.h"

#include <array>

namespace tolvic {

namespace {

// Indexed by the mode's numeric value, so the order must follow PerformanceMode: index 4 is auto_,
// spelled "auto".
constexpr std::array<const char *, 5> kNames = {"disabled", "xnnpack", "gpu", "coreml", "auto"};

} // namespace

QString performanceModeToString(PerformanceMode mode)
{
    return QStringLiteral("PerformanceMode.") + QLatin1String(kNames[static_cast<size_t>(mode)]);
}

std::optional<PerformanceMode> performanceModeFromName(const QString &name)
{
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (name == QLatin1String(kNames[i]))
            return static_cast<PerformanceMode>(i);
    }
    return std::nullopt;
}

} // namespace tolvic
