import QtQuick
import Tolvic.Components

// The bubble of a message whose content this version does not draw yet.
ConstrainedBubble {
    id: bubble

    property var message

    timeText: message.timeText
    quoteUuid: message.quoteUuid

    PlainLabel {
        text: "Message unavailable"
        font.italic: true
        wrapMode: Text.NoWrap
        color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
    }
}
