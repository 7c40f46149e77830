import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Groups

// "Create New Group": a picture, a name and up to 25 ticked contacts. A click outside does not
// close it; the close button always does (a creation under way still ends on the server).
Dialog {
    id: root

    // The new group, to select in the messages screen.
    signal conversationChosen(string conversationId)

    readonly property alias viewModel: createGroup
    readonly property Item window: Overlay.overlay

    title: "Create New Group"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: window ? Math.min(Math.max(window.width / 2, 600), window.height) : 600
    height: window ? Math.min(Math.max(window.height * 0.9, 600), window.height) : 600
    padding: 16
    topPadding: 8
    Overlay.modal: Rectangle {
        color: Theme.withAlpha(Theme.colors.scrim, 0.32)
        Accessible.role: Accessible.Button
        Accessible.name: "Dismiss create group dialog"
    }

    CreateGroupViewModel {
        id: createGroup
        onGroupCreated: conversationId => {
            root.close()
            root.conversationChosen(conversationId)
        }
    }

    onClosed: {
        createGroup.close()
        root.destroy()
    }

    background: Rectangle {
        color: Theme.colors.surfaceContainerHigh
        radius: 28
    }

    header: RowLayout {
        spacing: 8
        PlainLabel {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 16
            text: root.title
            wrapMode: Text.NoWrap
            font.pixelSize: Theme.typography.titleMedium
            font.weight: Font.Medium
        }
        Button {
            objectName: "createButton"
            Layout.topMargin: 16
            highlighted: true
            enabled: createGroup.canCreate
            font.capitalization: Font.MixedCase
            text: "Create Group (" + createGroup.selectedUserIds.length + ")"
            Accessible.name: createGroup.isCreating ? "Creating group" : text
            contentItem: Item {
                implicitWidth: createGroup.isCreating ? 16 : label.implicitWidth
                implicitHeight: label.implicitHeight
                PlainLabel {
                    id: label
                    anchors.centerIn: parent
                    visible: !createGroup.isCreating
                    text: parent.parent.text
                    wrapMode: Text.NoWrap
                    font: parent.parent.font
                    color: parent.parent.enabled ? Theme.colors.textOnPrimary : Theme.withAlpha(Theme.colors.textOnSurface, 0.38)
                    Accessible.ignored: true
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: createGroup.isCreating
                    running: visible
                    width: 16
                    height: 16
                    padding: 0
                    Accessible.ignored: true
                }
            }
            onClicked: createGroup.create()
        }
        RoundButton {
            objectName: "closeButton"
            Layout.topMargin: 16
            Layout.rightMargin: 16
            flat: true
            text: Icons.close
            font.family: Theme.iconFontFamily
            font.pixelSize: 20
            Accessible.name: "Close"
            onClicked: root.close()
        }
    }

    contentItem: ColumnLayout {
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            ColumnLayout {
                spacing: 0
                Layout.alignment: Qt.AlignTop
                AvatarPicker {
                    objectName: "avatarPicker"
                    Layout.alignment: Qt.AlignHCenter
                    hasImage: createGroup.hasProfilePicture
                    image: createGroup.profilePictureImage
                    onImagePicked: (bytes, preview) => createGroup.setPicture(bytes, preview)
                }
                Button {
                    objectName: "removePictureButton"
                    visible: createGroup.hasProfilePicture
                    text: "Remove"
                    flat: true
                    font.capitalization: Font.MixedCase
                    Accessible.name: text
                    onClicked: createGroup.removePicture()
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2
                TextField {
                    id: name
                    objectName: "groupNameField"
                    Layout.fillWidth: true
                    placeholderText: "Group name"
                    maximumLength: 30
                    selectByMouse: true
                    font.family: Theme.fontFamily
                    Accessible.name: placeholderText
                    leftPadding: 16
                    rightPadding: 16
                    onTextEdited: createGroup.updateTitle(text)
                    background: Rectangle {
                        implicitHeight: 48
                        radius: 24
                        color: "transparent"
                        border.width: name.activeFocus ? 2 : 1
                        border.color: name.activeFocus ? Theme.colors.primary : Theme.colors.outline
                    }
                }
                PlainLabel {
                    objectName: "groupNameCounter"
                    Layout.alignment: Qt.AlignRight
                    text: name.length + "/30"
                    font.pixelSize: Theme.typography.bodySmall
                    color: Theme.colors.textOnSurfaceVariant
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.colors.outlineVariant
        }

        TextField {
            id: search
            objectName: "createGroupSearch"
            Layout.fillWidth: true
            placeholderText: "Search contacts..."
            selectByMouse: true
            font.family: Theme.fontFamily
            Accessible.name: placeholderText
            leftPadding: 16
            rightPadding: 16
            onTextEdited: createGroup.updateFilter(text)
            background: Rectangle {
                implicitHeight: 48
                radius: 24
                color: "transparent"
                border.width: search.activeFocus ? 2 : 1
                border.color: search.activeFocus ? Theme.colors.primary : Theme.colors.outline
            }
        }

        UserList {
            objectName: "createGroupList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            filter: createGroup.filter
            isMultiSelection: true
            selectedUserIds: createGroup.selectedUserIds
            onSelectionChanged: (userId, checked) => createGroup.updateUserIdSelection(userId, checked)
        }
    }
}
