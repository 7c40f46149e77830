import QtQuick
import Tolvic.Components
import Tolvic.Conversation

// A notice about the conversation, centred, in italics; "---" until its text is known.
Item {
    id: root

    property var message

    readonly property alias viewModel: notice

    implicitHeight: card.height + 8

    SystemMessageViewModel {
        id: notice
        message: root.message
    }

    Rectangle {
        id: card
        objectName: "systemMessage"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        width: Math.min(root.width - 32, label.implicitWidth + 32)
        height: label.implicitHeight + 24
        radius: Theme.shapes.medium
        color: Theme.colors.surfaceContainerHighest

        PlainLabel {
            id: label
            objectName: "systemText"
            x: 16
            y: 12
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            text: notice.hasText ? notice.text : "---"
            font.pixelSize: Theme.typography.bodyMedium
            font.italic: true
        }
    }
}
