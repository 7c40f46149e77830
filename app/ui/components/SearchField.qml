import QtQuick
import QtQuick.Controls
import Tolvic.Components

// A text field in a pill-shaped outline (search fields, the group name): the outline turns
// primary and thicker while the field has the keyboard focus. `Accessible.name` is the hint.
TextField {
    id: field

    property string glyph

    implicitHeight: 48
    leftPadding: glyph.length > 0 ? 44 : 16
    rightPadding: 16
    // The style keeps room below the text for an underline this outline does not draw: equal
    // padding puts the text and the hint in the middle of the pill.
    topPadding: 0
    bottomPadding: 0
    selectByMouse: true
    font.family: Theme.fontFamily
    font.pixelSize: Theme.typography.bodyLarge
    color: Theme.colors.textOnSurface
    placeholderTextColor: Theme.colors.textOnSurfaceVariant
    Accessible.name: placeholderText

    background: Rectangle {
        implicitHeight: 48
        radius: height / 2
        color: "transparent"
        border.width: field.activeFocus ? 3 : 1
        border.color: field.activeFocus ? Theme.colors.primary : Theme.colors.outline

        Icon {
            visible: field.glyph.length > 0
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            glyph: field.glyph
            size: 20
        }
    }
}
