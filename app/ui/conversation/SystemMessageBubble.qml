import QtQuick
import Tolvic.Components
import Tolvic.Conversation

// A notice about the conversation, centred, in italics; "---" until its text is known.
NoticeCard {
    id: root

    property var message

    readonly property alias viewModel: notice

    objectName: "systemMessage"
    // The card fits the text's width on one line, measured apart: the label's own implicit width
    // follows the width it wraps at, which follows the card's.
    contentWidth: Math.ceil(oneLine.advanceWidth) + 1 + label.leftPadding + label.rightPadding
    contentHeight: label.implicitHeight

    SystemMessageViewModel {
        id: notice
        message: root.message
    }

    TextMetrics {
        id: oneLine
        font: label.font
        text: label.text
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
