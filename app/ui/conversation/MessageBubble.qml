import QtQuick
import Tolvic.Conversation

// The bubble of one message of the list: the shell given the message's time and quote. A bubble
// type adds its content and, where its countdown burns the message, what `expired` does.
ConstrainedBubble {
    property var message

    timeText: message.timeText
    quoteUuid: message.quoteUuid
}
