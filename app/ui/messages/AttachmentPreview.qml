import QtQuick
import Tolvic.Components
import Tolvic.Messages

// The tray of pending attachments above the composer: one tile each, in order. `attachments` holds
// maps {filename, path, thumbPath, type}; the pane removes one on `removeRequested`.
ListView {
    id: tray

    property var attachments: []
    signal removeRequested(var attachment)
    signal previewRequested(var attachment)

    implicitHeight: 96
    height: 96
    orientation: ListView.Horizontal
    leftMargin: 4
    rightMargin: 4
    spacing: 8
    clip: true
    model: attachments
    Accessible.role: Accessible.List
    Accessible.name: "Attachments"

    delegate: AttachmentPreviewTile {
        required property var modelData
        attachment: modelData
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        onRemoveRequested: attachment => tray.removeRequested(attachment)
        onPreviewRequested: attachment => tray.previewRequested(attachment)
    }
}
