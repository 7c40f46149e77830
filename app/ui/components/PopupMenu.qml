import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvic.Components

// A menu of options on the menu surface (surface container): it stands out from the page in the
// dark theme as well, where the style's shadow does not show and its own colour is the page's.
// It keeps 8 pixels from the window's edges.
Menu {
    Material.background: Theme.colors.surfaceContainer
    margins: 8
}
