import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// An outlined text field with a label, a hint, a leading icon, an optional trailing control and
// an error line below it. The field owns its text; `edited` reports every change by the user.
// Keyboard focus draws the outline 2 pixels wide in the primary colour.
ColumnLayout {
    id: root

    property string labelText
    property string hintText
    property string errorText
    property string leadingGlyph
    property alias text: field.text
    property alias echoMode: field.echoMode
    property alias inputMethodHints: field.inputMethodHints
    property alias maximumLength: field.maximumLength
    property alias field: field
    property bool fieldEnabled: true
    property Component trailing
    property string counterText

    signal edited(string text)
    signal accepted()

    spacing: 4
    enabled: fieldEnabled

    function forceFieldFocus() { field.forceActiveFocus() }

    PlainLabel {
        text: root.labelText
        font.pixelSize: Theme.typography.bodySmall
        color: root.errorText.length > 0 ? Theme.colors.error
             : field.activeFocus ? Theme.colors.primary : Theme.colors.textOnSurfaceVariant
        Layout.fillWidth: true
        Accessible.ignored: true
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 56
        radius: Theme.shapes.extraSmall
        color: "transparent"
        border.width: field.activeFocus ? 2 : 1
        border.color: root.errorText.length > 0 ? Theme.colors.error
                    : field.activeFocus ? Theme.colors.primary : Theme.colors.outline
        opacity: root.enabled ? 1.0 : 0.5

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 4
            spacing: 8

            Icon {
                visible: root.leadingGlyph.length > 0
                glyph: root.leadingGlyph
                Layout.alignment: Qt.AlignVCenter
            }

            TextField {
                id: field
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                placeholderText: root.hintText
                background: null
                leftPadding: 0
                topPadding: 8
                bottomPadding: 8
                font.family: Theme.fontFamily
                font.pixelSize: Theme.typography.bodyLarge
                color: Theme.colors.textOnSurface
                placeholderTextColor: Theme.colors.textOnSurfaceVariant
                selectByMouse: true
                activeFocusOnTab: true
                Accessible.name: root.labelText
                Accessible.description: root.errorText
                onTextEdited: root.edited(text)
                onAccepted: root.accepted()
            }

            Loader {
                active: root.trailing !== null
                sourceComponent: root.trailing
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        visible: root.errorText.length > 0 || root.counterText.length > 0
        PlainLabel {
            Layout.fillWidth: true
            text: root.errorText
            color: Theme.colors.error
            font.pixelSize: Theme.typography.bodySmall
        }
        PlainLabel {
            text: root.counterText
            color: Theme.colors.textOnSurfaceVariant
            font.pixelSize: Theme.typography.bodySmall
        }
    }
}
