import QtQuick
import Tolvic.Components

// The header above one day's messages: "05 January 2026", centred.
Item {
    id: root

    property string text

    implicitHeight: bubble.height
    Accessible.role: Accessible.Heading
    Accessible.name: text

    Rectangle {
        id: bubble
        anchors.horizontalCenter: parent.horizontalCenter
        width: label.implicitWidth + 24
        height: label.implicitHeight + 24
        radius: height / 2
        color: Theme.colors.surfaceContainer

        PlainLabel {
            id: label
            objectName: "dateBubbleText"
            anchors.centerIn: parent
            text: root.text
            wrapMode: Text.NoWrap
            font.pixelSize: Theme.typography.bodySmall
            color: Theme.colors.textOnSurfaceVariant
            Accessible.ignored: true
        }
    }
}
