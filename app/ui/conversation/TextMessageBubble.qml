import QtQuick
import Tolvic.Components
import Tolvic.Conversation

// A text message: its text with mentions in bold and working links. Drawn as a skeleton while the
// text row loads; "Message unavailable" when it never comes.
//
// A long text is shown in pieces, a row of the list each (`rows`): the bubble of the top piece
// reads the text and has it cut; every piece's bubble shows its own piece, joined to the bubbles
// of the pieces around it.
MessageBubble {
    id: bubble

    property MessageRowsModel rows: null
    // Which piece of the text this bubble shows (0: the top one), of how many, and what the rows
    // give for it.
    property int piece: 0
    property int pieces: 1
    property string pieceText
    property var pieceSpans: []
    property int pieceFirstSpan: 0
    property bool pieceRightToLeft: false
    readonly property bool inPieces: pieces > 1
    // A long text read but not cut yet: nothing of it is laid out whole meanwhile.
    readonly property bool awaitsPieces: !inPieces && rows !== null && textMessage.text.length > rows.longText

    joinedAbove: piece > 0
    joinedBelow: piece < pieces - 1

    onExpired: textMessage.onExpired()

    TextMessageViewModel {
        id: textMessage
        // Only the top piece reads the text: the others are given theirs.
        messageId: bubble.piece === 0 ? bubble.message.id : ""
        onStateChanged: {
            if (bubble.rows !== null && textMessage.text.length > bubble.rows.longText)
                bubble.rows.showInPieces(textMessage)
        }
    }

    SpanText {
        objectName: "messageText"
        visible: bubble.inPieces || (textMessage.hasText && !bubble.awaitsPieces)
        width: visible ? implicitWidth : 0
        height: visible ? implicitHeight : 0
        text: bubble.inPieces ? bubble.pieceText : bubble.awaitsPieces ? "" : textMessage.text
        spans: bubble.inPieces ? bubble.pieceSpans : bubble.awaitsPieces ? [] : textMessage.spans
        textDirection: !bubble.inPieces ? Qt.LayoutDirectionAuto : bubble.pieceRightToLeft ? Qt.RightToLeft : Qt.LeftToRight
        maximumWidth: bubble.contentWidthLimit
        font.family: Theme.fontFamily
        font.pixelSize: Theme.typography.bodyMedium
        color: Theme.colors.textOnSurface
        accentColor: Theme.dark ? "#81C784" : "#2E7D32"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        onLinkActivated: index => {
            if (bubble.inPieces)
                bubble.rows.openLink(bubble.message.id, bubble.pieceFirstSpan + index)
            else
                textMessage.openLink(index)
        }
    }

    BubbleNote {
        maximumWidth: bubble.contentWidthLimit
        visible: !bubble.inPieces && !textMessage.hasText && !textMessage.isLoading
        text: "Message unavailable"
    }

    Column {
        objectName: "textSkeleton"
        visible: !bubble.inPieces && (textMessage.isLoading || bubble.awaitsPieces)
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
