import QtQuick
import Tolvic.Composer
import Tolvic.Media

// The tray of pending attachments above the composer: one tile each, in order. `attachments` holds
// maps {filename, path, thumbPath, type}; the pane removes one on `removeRequested`. A tap on a
// tile opens its preview.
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

    // A tile asked for its preview (documents other than PDFs opened with the system already):
    // the tray's dialog, never protected, a PDF from page 1, an audio file's details.
    onPreviewRequested: attachment => previewHost.openPreview({
        filename: attachment.filename,
        path: attachment.path,
        fileUrl: PreviewSupport.localFileUrl(attachment.path),
        contentKind: attachment.type === "document" ? "pdf" : attachment.type,
        fromTray: true
    })

    AttachmentPreviewHost {
        id: previewHost
    }

    delegate: AttachmentPreviewTile {
        required property var modelData
        attachment: modelData
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        onRemoveRequested: attachment => tray.removeRequested(attachment)
        onPreviewRequested: attachment => tray.previewRequested(attachment)
    }
}
