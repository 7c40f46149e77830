import QtQuick
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// A call record: the call's kind and outcome beside a phone or camera icon, with the time and
// indicators of every bubble. Without its row, "Call unavailable" (whose countdown burns it).
MessageBubble {
    id: bubble

    readonly property alias viewModel: call

    CallHistoryMessageViewModel {
        id: call
        messageId: bubble.message.id
        isSentByMe: bubble.isSentByMe
    }

    onExpired: {
        if (!call.hasRow)
            call.onExpired()
    }

    BubbleNote {
        objectName: "callUnavailable"
        maximumWidth: bubble.contentWidthLimit
        visible: !call.hasRow
        text: "Call unavailable"
    }

    RowLayout {
        objectName: "callRecord"
        visible: call.hasRow
        spacing: 12

        Rectangle {
            readonly property color iconColor: call.isFailure ? Theme.colors.error : Theme.colors.primary
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: Theme.withAlpha(iconColor, 0.12)
            Icon {
                anchors.centerIn: parent
                glyph: call.isVideoCall ? Icons.videocam : Icons.call
                size: 20
                color: parent.iconColor
            }
        }
        ColumnLayout {
            spacing: 2
            PlainLabel {
                objectName: "callTitle"
                text: call.title
                wrapMode: Text.NoWrap
                font.pixelSize: Theme.typography.bodyMedium
                font.weight: Font.DemiBold
            }
            PlainLabel {
                objectName: "callStatus"
                text: call.statusText
                wrapMode: Text.NoWrap
                font.pixelSize: Theme.typography.bodySmall
                color: call.isFailure ? Theme.colors.error : Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
            }
        }
    }
}
