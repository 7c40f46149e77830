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
    // Half the window's width and 90 % of its height, each at least 600 and at most the window's
    // height; in a window too small for that, the window's edges still show around it.
    readonly property int edgeMargin: 24
    width: window ? Math.min(Math.max(window.width / 2, 600), window.height, window.width - 2 * edgeMargin) : 600
    height: window ? Math.min(Math.max(window.height * 0.9, 600), window.height - 2 * edgeMargin) : 600
    padding: 16
    topPadding: 8
    Overlay.modal: Rectangle {
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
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
        radius: Theme.shapes.extraLarge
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
        FilledButton {
            objectName: "createButton"
            Layout.topMargin: 16
            enabled: createGroup.canCreate
            busy: createGroup.isCreating
            text: "Create Group (" + createGroup.selectedUserIds.length + ")"
            onClicked: createGroup.create()
            // Space ticks the contacts: here it does nothing, so that ticking with Tab and Space
            // never runs on past the last contact into a group. Return, Enter or a click create it.
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Space)
                    event.accepted = true
            }
            Keys.onReleased: event => {
                if (event.key === Qt.Key_Space)
                    event.accepted = true
            }
        }
        IconButton {
            objectName: "closeButton"
            Layout.topMargin: 16
            Layout.rightMargin: 16
            glyph: Icons.close
            iconSize: 20
            Accessible.name: "Close"
            onClicked: root.close()
        }
    }

    // The counter reads the name field and the list its search field, by their ids.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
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
                    // QImage has no QML type for the linter to check against.
                    image: createGroup.profilePictureImage // qmllint disable type
                    onImagePicked: (bytes, preview) => createGroup.setPicture(bytes, preview)
                    onPickFailed: error => createGroup.pictureFailed(error)
                }
                TextButton {
                    objectName: "removePictureButton"
                    Layout.alignment: Qt.AlignHCenter
                    visible: createGroup.hasProfilePicture
                    text: "Remove"
                    onClicked: createGroup.removePicture()
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2
                SearchField {
                    id: name
                    objectName: "groupNameField"
                    Layout.fillWidth: true
                    placeholderText: "Group name"
                    maximumLength: 30
                    onTextEdited: createGroup.updateTitle(text)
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

        SearchField {
            id: search
            objectName: "createGroupSearch"
            Layout.fillWidth: true
            glyph: Icons.search
            placeholderText: "Search contacts..."
            onTextEdited: createGroup.updateFilter(text)
        }

        UserList {
            objectName: "createGroupList"
            typingTarget: search
            Layout.fillWidth: true
            Layout.fillHeight: true
            filter: createGroup.filter
            isMultiSelection: true
            selectedUserIds: createGroup.selectedUserIds
            onSelectionChanged: (userId, checked) => createGroup.updateUserIdSelection(userId, checked)
        }
    }
}
