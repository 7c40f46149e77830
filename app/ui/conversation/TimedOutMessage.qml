import QtQuick
import Tolvic.Conversation

// The bubble in place of a burnt message: "Message timed out".
MessageBubble {
    id: bubble

    BubbleNote {
        objectName: "timedOutMessageText"
        maximumWidth: bubble.contentWidthLimit
        text: "Message timed out"
    }
}
