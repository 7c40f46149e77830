import QtQuick
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// The quote header of a bubble: a bar in the primary colour, the quoted message's sender and a
// one-line preview; a click jumps to the quoted message. Takes no room while the quoted message
// is missing, deleted or burnt.
Item {
    id: root

    property string quotedMessageId
    property string conversationId
    property bool isFaceVerified: false
    readonly property bool shown: viewModel.hasMessage

    signal tapped()

    implicitWidth: shown ? Math.min(column.implicitWidth + 12, 500) : 0
    implicitHeight: shown ? column.implicitHeight + 8 : 0
    visible: shown
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("Quoted message from %1: %2").arg(viewModel.senderName).arg(viewModel.previewText)

    QuotedMessageViewModel {
        id: viewModel
        quotedMessageId: root.quotedMessageId
        conversationId: root.conversationId
        isFaceVerified: root.isFaceVerified
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.shapes.small
        color: Theme.withAlpha(Theme.colors.textOnSurface, 0.06)
    }
    Rectangle {
        width: 3
        height: parent.height
        radius: 1.5
        color: Theme.colors.primary
    }

    ColumnLayout {
        id: column
        x: 9
        y: 4
        width: root.width - 12
        spacing: 0

        PlainLabel {
            objectName: "quotedSender"
            Layout.fillWidth: true
            text: Emoji.label(viewModel.senderName)
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: Theme.typography.bodySmall
            font.weight: Font.DemiBold
            color: Theme.colors.primary
            Accessible.ignored: true
        }
        PlainLabel {
            objectName: "quotedPreview"
            Layout.fillWidth: true
            text: viewModel.previewText
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: Theme.typography.bodySmall
            color: Theme.withAlpha(Theme.colors.textOnSurface, 0.8)
            Accessible.ignored: true
        }
    }

    TapHandler {
        enabled: root.shown
        onTapped: root.tapped()
    }
    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
