import QtQuick
import Tolvic.Components

// The bubble in place of a deleted message: "Message deleted".
ConstrainedBubble {
    id: bubble

    property var message

    timeText: message.timeText

    PlainLabel {
        objectName: "deletedMessageText"
        text: "Message deleted"
        font.italic: true
        wrapMode: Text.NoWrap
        color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
    }
}
