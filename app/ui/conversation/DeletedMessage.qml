import QtQuick
import Tolvic.Conversation

// The bubble in place of a deleted message: "Message deleted".
MessageBubble {
    id: bubble

    BubbleNote {
        objectName: "deletedMessageText"
        maximumWidth: bubble.contentWidthLimit
        text: "Message deleted"
    }
}
