import QtQuick
import QtQuick.Controls
import Tolvic.Media

// Makes the full-size preview dialogs of attachments. A dialog lives until it is closed (its row
// may scroll away meanwhile); the host closes the ones still open when it goes.
Item {
    id: host

    property var dialogs: []
    // Made at the first preview: the PDF, video and blur modules load only then.
    property Component dialogComponent: null

    // Opens a dialog with these properties (AttachmentPreviewDialog's) and answers it.
    function openPreview(properties) {
        if (!host.dialogComponent)
            host.dialogComponent = Qt.createComponent("AttachmentPreviewDialog.qml")
        if (host.dialogComponent.status !== Component.Ready) {
            console.error("The attachment preview cannot be made: " + host.dialogComponent.errorString())
            return null
        }
        const dialog = host.dialogComponent.createObject(host.Overlay.overlay ? host.Overlay.overlay : host, properties)
        if (!dialog)
            return null
        host.dialogs = host.dialogs.concat([dialog])
        dialog.previewFinished.connect(() => { host.dialogs = host.dialogs.filter(open => open !== dialog) })
        dialog.start()
        return dialog
    }

    Component.onDestruction: {
        for (const dialog of host.dialogs)
            dialog.finish()
    }
}
