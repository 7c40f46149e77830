import QtQuick
import QtQuick.Controls
import Tolvic.Components

// A check box of a selection list, drawn with the theme's roles: an outlined square, filled
// with the primary colour and a tick while checked.
CheckBox {
    id: root

    padding: 0
    spacing: 0
    // Room for the box of its own: a row's layout then keeps the box inside the row.
    implicitWidth: 24
    implicitHeight: 24
    indicator: Rectangle {
        implicitWidth: 18
        implicitHeight: 18
        x: root.leftPadding
        y: (root.height - height) / 2
        radius: 2
        color: root.checked ? Theme.colors.primary : "transparent"
        border.width: root.checked ? 0 : 2
        border.color: root.enabled ? Theme.colors.textOnSurfaceVariant : Theme.withAlpha(Theme.colors.textOnSurface, 0.38)

        Icon {
            anchors.centerIn: parent
            visible: root.checked
            glyph: Icons.check
            size: 16
            color: Theme.colors.textOnPrimary
        }
        Rectangle {
            anchors.centerIn: parent
            width: 40
            height: 40
            radius: 20
            z: -1
            color: root.visualFocus || root.hovered ? Theme.withAlpha(Theme.colors.primary, 0.12) : "transparent"
        }
    }
    contentItem: Item {}
}
