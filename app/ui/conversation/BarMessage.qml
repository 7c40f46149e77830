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
        // Its natural width, less where the bubble is narrower: the lines then wrap between words.
        width: Math.min(implicitWidth, bubble.contentWidthLimit)
        implicitWidth: contentItem.implicitWidth
        implicitHeight: contentItem.implicitHeight

        // The widest word of the two lines: beside the icon while there is room for it, else the
        // icon goes above them.
        readonly property real widestWord: {
            let widest = 0
            // Measured again once the fonts change (a measure alone does not follow them).
            for (const line of [{text: title.text, metrics: titleMetrics, font: titleMetrics.font},
                                {text: hint.text, metrics: hintMetrics, font: hintMetrics.font}]) {
                for (const word of line.text.split(" "))
                    widest = Math.max(widest, line.metrics.advanceWidth(word))
            }
            return Math.ceil(widest)
        }
        readonly property bool iconAbove: bubble.contentWidthLimit < icon.Layout.preferredWidth + grid.columnSpacing + widestWord

        FontMetrics {
            id: titleMetrics
            font: title.font
        }
        FontMetrics {
            id: hintMetrics
            font: hint.font
        }

        contentItem: GridLayout { // qmllint disable deferred-property-id
            id: grid
            columns: cardButton.iconAbove ? 1 : 2
            columnSpacing: 8
            rowSpacing: 4

            Image {
                id: icon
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
                Layout.fillWidth: true
                PlainLabel {
                    id: title
                    objectName: "barMessageTitle"
                    text: "Burn After Reading Message"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                    font.pixelSize: Theme.typography.titleMedium
                    font.weight: Font.Medium
                    Accessible.ignored: true
                }
                PlainLabel {
                    id: hint
                    objectName: "barMessageHint"
                    text: "Click to view"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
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
