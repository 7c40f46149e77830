import QtQuick
import Tolvic.Components

// The card of a notice in the middle of the list (a conversation event, a save request): fitted
// around its content, at most the row less 16 on either side, the content inset 16 by 12.
Item {
    id: root

    // The size the content asks for.
    property real contentWidth
    property real contentHeight
    default property alias content: holder.data

    implicitHeight: card.height + 8

    Rectangle {
        id: card
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        width: Math.min(root.width - 32, root.contentWidth + 32)
        height: root.contentHeight + 24
        radius: Theme.shapes.medium
        color: Theme.colors.surfaceContainerHighest

        Item {
            id: holder
            x: 16
            y: 12
            width: parent.width - 32
            height: root.contentHeight
        }
    }
}
