import QtQuick
import Tolvic.Conversation

// The bubble in place of a burnt message: "Message timed out".
MessageBubble {
    BubbleNote {
        objectName: "timedOutMessageText"
        text: "Message timed out"
    }
}
