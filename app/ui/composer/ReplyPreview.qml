import QtQuick
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// The reply strip above the composer: "Replying to" the quoted message's sender, a one-line
// preview, and a button that drops the quote. Takes no room while the quoted message is gone.
Item {
    id: root

    property string quotedMessageId
    property string conversationId
    property bool isFaceVerified: false
    readonly property bool shown: viewModel.hasMessage

    signal cancelled()

    implicitHeight: shown ? row.implicitHeight + 12 : 0
    visible: shown

    QuotedMessageViewModel {
        id: viewModel
        quotedMessageId: root.quotedMessageId
        conversationId: root.conversationId
        isFaceVerified: root.isFaceVerified
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.shapes.small
        color: Theme.colors.surfaceContainer
    }
    Rectangle {
        width: 3
        height: parent.height
        radius: 1.5
        color: Theme.colors.primary
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0

            PlainLabel {
                objectName: "replyingTo"
                Layout.fillWidth: true
                text: Emoji.label("Replying to " + viewModel.senderName)
                wrapMode: Text.NoWrap
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: Theme.typography.bodySmall
                font.weight: Font.DemiBold
                color: Theme.colors.primary
            }
            PlainLabel {
                objectName: "replyPreviewText"
                Layout.fillWidth: true
                text: viewModel.previewText
                wrapMode: Text.NoWrap
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: Theme.typography.bodySmall
                color: Theme.withAlpha(Theme.colors.textOnSurface, 0.8)
            }
        }

        IconButton {
            objectName: "cancelReply"
            glyph: Icons.close
            iconSize: 20
            Accessible.name: qsTr("Cancel reply")
            onClicked: root.cancelled()
        }
    }
}
