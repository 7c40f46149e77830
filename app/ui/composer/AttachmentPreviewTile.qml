import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.Composer

// One pending attachment in the tray: its thumbnail (or its type), a Remove button and its name.
Item {
    id: tile

    required property var attachment
    signal removeRequested(var attachment)
    signal previewRequested(var attachment)

    width: tileModel.tileWidth
    height: 72 + 4 + nameLabel.implicitHeight

    AttachmentTileViewModel {
        id: tileModel
        filename: tile.attachment.filename
        path: tile.attachment.path
        thumbPath: tile.attachment.thumbPath || ""
        type: tile.attachment.type
        onPreviewRequested: tile.previewRequested(tile.attachment)
    }

    Component.onDestruction: tileModel.close()

    Rectangle {
        id: thumbnailArea
        objectName: "tileThumbnail"
        width: parent.width
        height: 72
        radius: 12
        color: Theme.colors.surfaceContainer
        Accessible.role: Accessible.Button
        Accessible.name: tile.attachment.filename

        CoverImage {
            anchors.fill: parent
            radius: 12
            visible: tileModel.hasThumbnail
            // A picture: a C++ value type the QML tools do not describe.
            image: tileModel.thumbnail // qmllint disable type
        }

        Column {
            anchors.centerIn: parent
            visible: !tileModel.hasThumbnail
            spacing: 4
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                glyph: tile.attachment.type === "audio" ? Icons.mic
                       : tile.attachment.type === "video" ? Icons.videocam
                       : tile.attachment.type === "image" ? Icons.image : Icons.description
                size: 28
                color: Theme.colors.primary
            }
            PlainLabel {
                objectName: "tileFallback"
                anchors.horizontalCenter: parent.horizontalCenter
                text: tileModel.fallbackLabel
                wrapMode: Text.NoWrap
                font.pixelSize: Theme.typography.labelSmall
                color: Theme.colors.textOnSurfaceVariant
            }
        }

        TapHandler {
            onTapped: tileModel.preview()
        }
    }

    AbstractButton {
        id: removeButton
        objectName: "tileRemove"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 4
        anchors.rightMargin: 4
        width: 24
        height: 24
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: "Remove"
        ToolTip.text: "Remove"
        ToolTip.visible: hovered
        onClicked: tile.removeRequested(tile.attachment)
        background: Rectangle {
            radius: width / 2
            color: Theme.withAlpha(Theme.colors.surface, 0.9)
            FocusRing {
                shown: removeButton.visualFocus
                cornerRadius: parent.radius
            }
        }
        contentItem: Icon {
            glyph: Icons.close
            size: 16
            color: Theme.colors.textOnSurface
        }
    }

    PlainLabel {
        id: nameLabel
        objectName: "tileName"
        anchors.top: thumbnailArea.bottom
        anchors.topMargin: 4
        width: parent.width
        text: DisplayText.fileName(tile.attachment.filename)
        Accessible.name: tile.attachment.filename
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: Theme.typography.labelSmall
        color: Theme.colors.textOnSurface
    }
}
