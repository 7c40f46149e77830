#pragma once

#include <QString>

#include <optional>

namespace tolvic {

// How an interpreter is accelerated. `auto_` stands for the mode named "auto".
enum class PerformanceMode { disabled, xnnpack, gpu, coreml, auto_ };

// "PerformanceMode." followed by the mode's name.
QString performanceModeToString(PerformanceMode mode);
// The mode of that name ("disabled", "xnnpack", "gpu", "coreml", "auto"), or nothing.
std::optional<PerformanceMode> performanceModeFromName(const QString &name);

struct PerformanceConfig {
    PerformanceMode mode = PerformanceMode::auto_;
    std::optional<int> numThreads;
};

} // namespace tolvic
