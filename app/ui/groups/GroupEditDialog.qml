import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Groups

// "Edit group": the picture (a newly picked one, else the group's) with "Change avatar", and the
// name. "Save" hands back the trimmed name and the picked picture; nothing is uploaded here.
AlertDialog {
    id: root

    property string initialTitle
    property string conversationId
    property string logoId

    property var pickedBytes
    property var pickedPreview
    property bool hasPicked: false

    signal saved(string title, var bytes, bool hasImage)
    signal pickFailed(string error)

    title: "Edit group"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(420, Overlay.overlay ? Overlay.overlay.width - 32 : 420)
    Overlay.modal: Rectangle {
        objectName: "dialogScrim"
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
        Accessible.role: Accessible.Button
        Accessible.name: "Dismiss edit group dialog"
    }

    onOpened: nameField.forceActiveFocus()
    onClosed: root.destroy()

    ImagePicker {
        id: picker
        onPicked: (bytes, preview) => {
            root.pickedBytes = bytes
            root.pickedPreview = preview
            root.hasPicked = true
        }
        onFailed: error => root.pickFailed(error)
    }

    // The open dialog, starting in the user's pictures folder each time.
    function pickImage() {
        fileDialog.currentFolder = UserFolders.pictures()
        fileDialog.open()
    }

    FileDialog {
        id: fileDialog
        title: "Change avatar"
        fileMode: FileDialog.OpenFile
        nameFilters: ["images (*.jpg *.png)"]
        onAccepted: picker.pick(selectedFile)
    }

    ColumnLayout {
        width: parent ? parent.width : implicitWidth
        spacing: 24

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 84
            implicitHeight: 84

            // Qt 6.4's Loader cannot create a component bound to this file: its names are looked
            // up. QImage has no QML type for the linter to check against.
            Loader {
                anchors.fill: parent
                active: root.hasPicked
                sourceComponent: CircleImage {
                    objectName: "editPickedPicture"
                    image: root.pickedPreview // qmllint disable type unqualified
                }
            }
            Loader {
                active: !root.hasPicked
                sourceComponent: ConversationAvatar {
                    conversationId: root.conversationId // qmllint disable unqualified
                    logoId: root.logoId // qmllint disable unqualified
                    radiusValue: 42
                    placeholderColor: Theme.colors.primaryContainer
                    placeholderGlyph: Icons.group
                    placeholderIconColor: Theme.colors.textOnPrimaryContainer
                }
            }
            IconButton {
                id: changeAvatarButton
                objectName: "changeAvatarButton"
                x: parent.width - width + 6
                y: parent.height - height + 6
                glyph: Icons.cameraAlt
                iconSize: 20
                iconColor: Theme.colors.textOnPrimary
                background: Rectangle {
                    radius: 20
                    color: Theme.colors.primary
                    FocusRing {
                        shown: changeAvatarButton.visualFocus
                        cornerRadius: 20
                    }
                }
                Accessible.name: "Change avatar"
                toolTip: "Change avatar"
                onClicked: root.pickImage()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainLabel {
                text: "Group name"
                font.pixelSize: Theme.typography.bodySmall
                color: nameField.activeFocus ? Theme.colors.primary : Theme.colors.textOnSurfaceVariant
                Accessible.ignored: true
            }
            TextField {
                id: nameField
                objectName: "editGroupNameField"
                Layout.fillWidth: true
                text: root.initialTitle
                maximumLength: 30
                selectByMouse: true
                font.family: Theme.fontFamily
                Accessible.name: "Group name"
                leftPadding: 12
                rightPadding: 12
                topPadding: 0
                bottomPadding: 0
                background: Rectangle {
                    implicitHeight: 52
                    radius: Theme.shapes.extraSmall
                    color: "transparent"
                    border.width: nameField.activeFocus ? 2 : 1
                    border.color: nameField.activeFocus ? Theme.colors.primary : Theme.colors.outline
                }
                Keys.onReturnPressed: saveButton.clicked()
            }
            PlainLabel {
                Layout.alignment: Qt.AlignRight
                text: nameField.length + "/30"
                font.pixelSize: Theme.typography.bodySmall
                color: Theme.colors.textOnSurfaceVariant
            }
        }
    }

    actions: [
        TextButton {
            objectName: "editCancelButton"
            text: "Cancel"
            onClicked: root.close()
        },
        TextButton {
            id: saveButton
            objectName: "editSaveButton"
            text: "Save"
            enabled: nameField.text.trim().length > 0
            onClicked: {
                if (!enabled)
                    return
                root.saved(nameField.text.trim(), root.hasPicked ? root.pickedBytes : undefined, root.hasPicked)
                root.close()
            }
        }
    ]
}
