import QtQuick
import Tolvic.Components

// The bubble in place of a burnt message: "Message timed out".
ConstrainedBubble {
    id: bubble

    property var message

    timeText: message.timeText

    PlainLabel {
        objectName: "timedOutMessageText"
        text: "Message timed out"
        font.italic: true
        wrapMode: Text.NoWrap
        color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
    }
}
