import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.Conversation
import Tolvic.Media

// A GIF message: the GIF animated in a 200 × 200 box (less in a narrow pane) with rounded corners
// (a broken-picture sign when it cannot be loaded); a tap opens it enlarged. Without its row,
// "Giphy unavailable".
MessageBubble {
    id: bubble

    readonly property alias viewModel: giphy

    onExpired: giphy.onExpired()

    GiphyMessageViewModel {
        id: giphy
        messageId: bubble.message.id
    }

    BubbleNote {
        objectName: "giphyUnavailable"
        maximumWidth: bubble.contentWidthLimit
        visible: !giphy.hasRow
        text: "Giphy unavailable"
    }

    Item {
        objectName: "giphyBox"
        visible: giphy.hasRow
        // 200 square, smaller in a narrower bubble.
        width: visible ? Math.min(200, bubble.contentWidthLimit) : 0
        height: width
        Accessible.role: Accessible.Graphic
        Accessible.name: "GIF"
        // "animated" once it has moved on by itself twice.
        Accessible.description: gif.status === GifView.Ready ? (gif.frameChanges >= 2 ? "animated" : "shown")
                              : gif.status === GifView.Error ? "unavailable" : "loading"

        GifView {
            id: gif
            objectName: "giphyImage"
            anchors.fill: parent
            source: giphy.mediaUrl
            fillMode: GifView.Cover
            radius: 12
        }

        Rectangle {
            visible: gif.status === GifView.Error || (giphy.hasRow && String(giphy.mediaUrl) === "")
            anchors.fill: parent
            radius: 12
            color: Theme.colors.surfaceContainerHighest
            Icon {
                anchors.centerIn: parent
                glyph: Icons.brokenImage
                opacity: 0.7
            }
        }

        TapHandler {
            onTapped: {
                const dialog = overlayComponent.createObject(Overlay.overlay, {url: giphy.mediaUrl})
                if (dialog)
                    dialog.open()
            }
        }
    }

    Component {
        id: overlayComponent
        GiphyOverlay {
            onClosed: destroy()
        }
    }
}
