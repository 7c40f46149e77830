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

    // The icon beside the two lines while the bubble has room for their widest word beside it,
    // else above them; the lines wrap between words.
    GridLayout {
        id: record
        objectName: "callRecord"

        readonly property real widestWord: {
            let widest = 0
            // Measured again once the fonts change (a measure alone does not follow them).
            for (const line of [{text: title.text, metrics: titleMetrics, font: titleMetrics.font},
                                {text: status.text, metrics: statusMetrics, font: statusMetrics.font}]) {
                for (const word of line.text.split(" "))
                    widest = Math.max(widest, line.metrics.advanceWidth(word))
            }
            return Math.ceil(widest)
        }

        visible: call.hasRow
        width: Math.min(implicitWidth, bubble.contentWidthLimit)
        columns: bubble.contentWidthLimit < 40 + columnSpacing + widestWord ? 1 : 2
        columnSpacing: 12
        rowSpacing: 4

        FontMetrics {
            id: titleMetrics
            font: title.font
        }
        FontMetrics {
            id: statusMetrics
            font: status.font
        }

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
            Layout.fillWidth: true
            PlainLabel {
                id: title
                objectName: "callTitle"
                text: call.title
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                font.pixelSize: Theme.typography.bodyMedium
                font.weight: Font.DemiBold
            }
            PlainLabel {
                id: status
                objectName: "callStatus"
                text: call.statusText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                font.pixelSize: Theme.typography.bodySmall
                color: call.isFailure ? Theme.colors.error : Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
            }
        }
    }
}
