/*
 * Computes window geometry and the title bar mode from plain values, without calling the system.
 */
#include "window_metrics.h"

namespace tolvic::host {

WindowRect scaleToDpi(const WindowRect &logical, double dpi)
{
    const double scale = dpi / 96.0;
    // At 144 DPI the scale is 1.5, so 10 becomes 15.
    const auto scaled = [scale](int value) { return static_cast<int>(value * scale); };
    return WindowRect{scaled(logical.x), scaled(logical.y), scaled(logical.width), scaled(logical.height)};
}

std::optional<bool> darkTitleBarFor(std::optional<uint32_t> appsUseLightTheme)
{
    if (!appsUseLightTheme)
        return std::nullopt;
    return *appsUseLightTheme == 0;
}

} // namespace tolvic::host
