import QtQuick
import Tolvic.Components
import Tolvic.Conversation

// A notice about the conversation, centred, in italics; "---" until its text is known.
NoticeCard {
    id: root

    property var message

    readonly property alias viewModel: notice

    objectName: "systemMessage"
    contentWidth: label.implicitWidth
    contentHeight: label.implicitHeight

    SystemMessageViewModel {
        id: notice
        message: root.message
    }

    PlainLabel {
        id: label
        objectName: "systemText"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: notice.hasText ? notice.text : "---"
        font.pixelSize: Theme.typography.bodyMedium
        font.italic: true
    }
}
