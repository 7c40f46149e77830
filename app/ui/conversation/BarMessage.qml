import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// The card of a burn-after-reading message that someone else sent and the user has not opened:
// clicking it opens the message, which starts its countdown.
MessageBubble {
    id: bubble

    BarMessageViewModel {
        id: card
        messageId: bubble.message.id
    }

    AbstractButton {
        id: cardButton
        objectName: "barMessageCard"
        enabled: !card.opening
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: "Burn After Reading Message"
        Accessible.description: "Click to view"
        onClicked: card.openBarMessage()
        Keys.onReturnPressed: card.openBarMessage()
        Keys.onEnterPressed: card.openBarMessage()
        padding: 0
        implicitWidth: contentItem.implicitWidth
        implicitHeight: contentItem.implicitHeight

        contentItem: RowLayout {
            spacing: 8

            Image {
                source: "packages/tolvic_core/assets/images/bar.svg"
                sourceSize.width: 32
                sourceSize.height: 32
                // Out of the shared image cache, whose software textures outlive their window.
                cache: false
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 2
                PlainLabel {
                    text: "Burn After Reading Message"
                    wrapMode: Text.NoWrap
                    font.pixelSize: Theme.typography.titleMedium
                    font.weight: Font.Medium
                    Accessible.ignored: true
                }
                PlainLabel {
                    text: "Click to view"
                    wrapMode: Text.NoWrap
                    font.pixelSize: Theme.typography.bodySmall
                    color: Theme.colors.textOnSurfaceVariant
                    Accessible.ignored: true
                }
            }
        }
        background: Rectangle {
            radius: 6
            color: cardButton.hovered ? Theme.withAlpha(Theme.colors.textOnSurface, 0.06) : "transparent"

            FocusRing {
                shown: cardButton.visualFocus
                cornerRadius: 6
            }
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }
}
