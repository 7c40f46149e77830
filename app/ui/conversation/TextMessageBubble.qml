import QtQuick
import Tolvic.Components
import Tolvic.Conversation

// A text message: its text with mentions in bold and working links. Drawn as a skeleton while the
// text row loads; "Message unavailable" when it never comes.
MessageBubble {
    id: bubble

    onExpired: textMessage.onExpired()

    TextMessageViewModel {
        id: textMessage
        messageId: bubble.message.id
    }

    SpanText {
        objectName: "messageText"
        visible: textMessage.hasText
        width: visible ? implicitWidth : 0
        height: visible ? implicitHeight : 0
        text: textMessage.text
        spans: textMessage.spans
        maximumWidth: bubble.contentWidthLimit
        font.family: Theme.fontFamily
        font.pixelSize: Theme.typography.bodyMedium
        color: Theme.colors.textOnSurface
        accentColor: Theme.dark ? "#81C784" : "#2E7D32"
        Accessible.role: Accessible.StaticText
        Accessible.name: textMessage.text
        onLinkActivated: index => textMessage.openLink(index)
    }

    BubbleNote {
        maximumWidth: bubble.contentWidthLimit
        visible: !textMessage.hasText && !textMessage.isLoading
        text: "Message unavailable"
    }

    Column {
        objectName: "textSkeleton"
        visible: textMessage.isLoading
        width: visible ? 160 : 0
        height: visible ? implicitHeight : 0
        spacing: 6
        Accessible.ignored: true
        Repeater {
            model: 2
            Rectangle {
                required property int index
                width: index === 0 ? 160 : 100
                height: 10
                radius: 4
                color: Theme.withAlpha(Theme.colors.textOnSurface, 0.12)
            }
        }
    }
}
