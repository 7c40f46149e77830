#pragma once

#include <QString>

namespace tolvic {

// The name of the program's desktop entry (assets/tolvic-desktop.desktop, installed as
// share/applications/<name>.desktop by `cmake --install`): the desktop file the program names for
// its window and for its notifications, so that the desktop shows them under its name and icon.
inline QString desktopEntryName()
{
    return QStringLiteral("tolvic-desktop");
}

} // namespace tolvic
