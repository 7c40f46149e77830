#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace tolvic::driver {

// The other top-level windows on the driver's X server (another process's, such as the call
// window's), found by their titles. Empty, and nothing done, when the window does not run on X11.
std::vector<std::uint32_t> shownX11WindowsTitled(const QString &title);
// Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
bool askX11WindowToClose(std::uint32_t window);

} // namespace tolvic::driver
