import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Update

// Covers the whole window, in front of everything, and takes every click and key: the installed
// version is no longer supported. It has no actions.
Rectangle {
    id: root

    color: Theme.colors.surface
    focus: visible
    Accessible.role: Accessible.Dialog
    Accessible.name: qsTr("Update Required")

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }
    Keys.onPressed: event => event.accepted = true

    Pane {
        anchors.centerIn: parent
        width: Math.min(560, root.width - 32)
        padding: 24
        Material.elevation: 2
        background: Rectangle {
            radius: Theme.shapes.medium
            color: Theme.colors.surfaceContainerHigh
        }

        ColumnLayout {
            width: parent.width
            spacing: 12

            Icon {
                Layout.alignment: Qt.AlignHCenter
                glyph: Icons.systemUpdate
                size: 40
                color: Theme.colors.primary
            }
            PlainLabel {
                Layout.fillWidth: true
                text: qsTr("Update Required")
                font.pixelSize: Theme.typography.titleLarge
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
            }
            PlainLabel {
                Layout.fillWidth: true
                text: qsTr("This app version is no longer supported. Please update the app to continue.")
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
