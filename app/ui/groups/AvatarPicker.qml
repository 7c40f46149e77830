import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Tolvic.Components
import Tolvic.Groups

// The group picture: "Select image" over a shimmer until a picture is picked (through the file
// dialog, re-encoded as JPEG), then the picture in a 60 pixel circle.
Item {
    id: root

    // The picture shown (an image) while `hasImage`; otherwise the button.
    property var image
    property bool hasImage: false

    signal imagePicked(var bytes, var preview)
    signal pickFailed(string error)

    implicitWidth: 64
    implicitHeight: 64

    ImagePicker {
        id: picker
        onPicked: (bytes, preview) => root.imagePicked(bytes, preview)
        onFailed: error => root.pickFailed(error)
    }

    // The open dialog, starting in the user's pictures folder each time.
    function pickImage() {
        fileDialog.currentFolder = UserFolders.pictures()
        fileDialog.open()
    }

    FileDialog {
        id: fileDialog
        title: "Select image"
        fileMode: FileDialog.OpenFile
        nameFilters: ["images (*.jpg *.png)"]
        onAccepted: picker.pick(selectedFile)
    }

    AbstractButton {
        id: selectButton
        objectName: "selectImageButton"
        visible: !root.hasImage
        anchors.centerIn: parent
        width: 64
        height: 64
        Accessible.role: Accessible.Button
        Accessible.name: "Select image"
        focusPolicy: Qt.StrongFocus
        onClicked: root.pickImage()
        Keys.onReturnPressed: root.pickImage()

        contentItem: Item {
            AvatarShimmer {
                radiusValue: 32
                color: Theme.colors.surfaceContainerHighest
            }
            PlainLabel {
                anchors.centerIn: parent
                width: parent.width - 4
                horizontalAlignment: Text.AlignHCenter
                text: "Select image"
                font.pixelSize: Theme.typography.labelSmall
                Accessible.ignored: true
            }
        }
        background: Item {
            FocusRing {
                shown: selectButton.visualFocus
                cornerRadius: 32
            }
        }
    }

    CircleImage {
        objectName: "pickedImage"
        visible: root.hasImage
        anchors.centerIn: parent
        width: 60
        height: 60
        // QImage has no QML type for the linter to check against.
        image: root.image // qmllint disable type
        Accessible.role: Accessible.Graphic
        Accessible.name: "Group picture"
    }
}
