#pragma once

#include <cstdint>
#include <optional>

namespace tolvic::host {

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const WindowRect &, const WindowRect &) = default;
};

// The main window's place in logical units.
inline constexpr WindowRect kMainWindowLogical{10, 10, 1280, 720};
inline constexpr int kMainWindowMinimumSide = 600;

// Logical units to device pixels at `dpi` (96 is 1:1), each value truncated towards zero.
WindowRect scaleToDpi(const WindowRect &logical, double dpi);

// The title bar follows the system's apps mode: dark exactly when "apps use light theme" reads 0.
// No reading (the setting could not be read) leaves the title bar as it is.
std::optional<bool> darkTitleBarFor(std::optional<uint32_t> appsUseLightTheme);

} // namespace tolvic::host
