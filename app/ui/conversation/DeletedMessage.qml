import QtQuick
import Tolvic.Conversation

// The bubble in place of a deleted message: "Message deleted".
MessageBubble {
    BubbleNote {
        objectName: "deletedMessageText"
        text: "Message deleted"
    }
}
