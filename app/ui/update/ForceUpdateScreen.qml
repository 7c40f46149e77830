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

    Rectangle {
        objectName: "forceUpdateCard"
        anchors.centerIn: parent
        width: Math.min(560, root.width - 32)
        height: card.implicitHeight + 48
        radius: Theme.shapes.extraLarge
        color: Theme.colors.surfaceContainerHigh

        ColumnLayout {
            id: card
            anchors.fill: parent
            anchors.margins: 24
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
                font.pixelSize: Theme.typography.headlineSmall
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.Heading
            }
            PlainLabel {
                Layout.fillWidth: true
                text: qsTr("This app version is no longer supported. Please update the app to continue.")
                color: Theme.colors.textOnSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
