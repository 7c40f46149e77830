import QtQuick
import Tolvic.Components
import Tolvic.Conversation

// A protected message while the live face check does not pass: a blurred shape in the bubble's
// place, made of nothing of the message; it takes no input and has no text to read.
Item {
    id: root

    property bool isSentByMe: false

    implicitHeight: shape.height
    Accessible.role: Accessible.StaticText
    Accessible.name: qsTr("Protected message")

    Rectangle {
        id: shape
        objectName: "protectedMessage"
        anchors.right: root.isSentByMe ? parent.right : undefined
        anchors.left: root.isSentByMe ? undefined : parent.left
        width: placeholder.width
        height: placeholder.height
        radius: Theme.shapes.medium
        color: Theme.withAlpha(root.isSentByMe ? Theme.colors.primaryContainer : Theme.colors.surfaceContainerHigh, 0.6)

        BlurredPlaceholder {
            id: placeholder
            // Its own width, less in a row narrower than a bubble's room.
            width: Math.max(40, Math.min(implicitWidth, root.width - 48))
            height: implicitHeight
            lines: 2
            blurSigma: 12
            color: Theme.withAlpha(Theme.colors.textOnSurface, 0.5)
        }
    }
}
