import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Tolvic.Components
import Tolvic.Composer
import Tolvic.Conversation

// What the conversation pane's composer row gets from the attachment intake and the voice
// recorder: the "Add attachment" menu button with its open dialog, the "Take a photo" button with
// its dialog, the tray of pending attachments (Remove) and the recorder (send or cancel). The
// pane places the components; dropped files go to `intake.dropFiles`.
Item {
    id: root

    property ConversationMessagesViewModel viewModel

    readonly property alias intake: intakeController
    readonly property alias cameraDialog: photoDialog

    // The menu's "Giphy": the pane opens its GIF picker.
    signal giphyChosen()

    // The pane's loaders make these, outside this file's context: they stay unbound and reach this
    // file's objects through its ids.
    // qmllint disable unqualified
    readonly property Component menuButton: Component {
        AttachmentMenuButton {
            intake: intakeController
            giphyAvailable: true
            giphyGlyph: Icons.gif
            onGiphyChosen: root.giphyChosen()
        }
    }
    readonly property Component photoButton: Component {
        IconButton {
            objectName: "takePhotoButton"
            glyph: Icons.photoCamera
            Accessible.name: "Take a photo"
            toolTip: "Take a photo"
            onClicked: photoDialog.open()
        }
    }
    readonly property Component tray: Component {
        Rectangle {
            objectName: "attachmentTrayBox"
            implicitHeight: preview.implicitHeight + 2
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Theme.colors.outlineVariant
            AttachmentPreview {
                id: preview
                anchors.fill: parent
                anchors.margins: 1
                attachments: root.viewModel ? root.viewModel.attachments : []
                onRemoveRequested: attachment => intakeController.removeAttachment(attachment)
                onPreviewRequested: attachment => root.previewRequested(attachment)
            }
        }
    }
    readonly property Component recorder: Component {
        ChatRecorder {
            objectName: "chatRecorder"
            onCancelled: root.recordingCancelled()
            onSent: path => root.recordingSent(path)
        }
    }
    // qmllint enable unqualified

    // A tray tile that is not a document asks for its preview.
    signal previewRequested(var attachment)
    // The recorder's two ends, for the pane.
    signal recordingCancelled()
    signal recordingSent(string path)

    AttachmentIntakeController {
        id: intakeController
        objectName: "attachmentIntake"
        viewModel: root.viewModel
    }

    // "Image", "Video", "Document": several files of the option's types; answered by request.
    FileDialog {
        id: openDialog
        property int request: 0
        fileMode: FileDialog.OpenFiles
        onAccepted: intakeController.filesChosen(request, selectedFiles)
        onRejected: intakeController.filesChosen(request, [])
    }

    Connections {
        target: intakeController
        function onFilesRequested(request, label, nameFilters, folder) {
            if (openDialog.visible)
                intakeController.filesChosen(openDialog.request, [])
            openDialog.request = request
            openDialog.title = label
            openDialog.nameFilters = nameFilters
            openDialog.currentFolder = folder
            openDialog.open()
        }
    }

    CameraCaptureDialog {
        id: photoDialog
        parent: Overlay.overlay
        onPhotoTaken: attachment => intakeController.addPhoto(attachment)
    }
}
