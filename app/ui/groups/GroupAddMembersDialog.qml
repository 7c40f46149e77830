pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Groups

// "Add Members": the contacts that are not members yet, searchable, to tick within the group's
// limit; "Add (n)" hands the ticked ids back. It changes no data itself.
Dialog {
    id: root

    property alias existingMemberIds: addMembers.existingMemberIds
    readonly property alias viewModel: addMembers
    readonly property Item window: Overlay.overlay

    signal membersChosen(var userIds)

    title: "Add Members"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: window ? Math.min(Math.max(Math.min(window.width * 0.6, 700), 360), window.width) : 360
    height: window ? Math.min(Math.max(Math.min(window.height * 0.85, 760), 480), window.height) : 480
    padding: 16
    topPadding: 8
    Overlay.modal: Rectangle {
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
        Accessible.role: Accessible.Button
        Accessible.name: "Dismiss add members dialog"
    }

    GroupAddMembersViewModel {
        id: addMembers
    }

    onClosed: {
        addMembers.close()
        root.destroy()
    }

    background: Rectangle {
        color: Theme.colors.surfaceContainerHigh
        radius: Theme.shapes.extraLarge
    }

    header: RowLayout {
        PlainLabel {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 16
            text: root.title
            wrapMode: Text.NoWrap
            font.pixelSize: Theme.typography.titleMedium
            font.weight: Font.Medium
        }
        IconButton {
            objectName: "closeButton"
            Layout.topMargin: 16
            Layout.rightMargin: 16
            glyph: Icons.close
            iconSize: 20
            Accessible.name: "Close"
            toolTip: "Close"
            onClicked: root.close()
        }
    }

    // The rows read the search field and the list by their ids.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 8

        SearchField {
            id: search
            objectName: "addMembersSearch"
            Layout.fillWidth: true
            glyph: Icons.search
            placeholderText: "Search contacts..."
            onTextEdited: addMembers.updateFilter(text.trim())
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                anchors.centerIn: parent
                running: addMembers.isLoading
                visible: running
                Accessible.name: qsTr("Loading contacts")
            }
            PlainLabel {
                anchors.centerIn: parent
                visible: !addMembers.isLoading && addMembers.hasError
                text: addMembers.error
            }
            PlainLabel {
                anchors.centerIn: parent
                visible: !addMembers.isLoading && !addMembers.hasError && addMembers.isEmpty
                text: "No contacts available to add."
            }

            // One Tab stop: the keys move from contact to contact, Space ticks one.
            RowList {
                id: candidates
                objectName: "addMembersList"
                anchors.fill: parent
                visible: !addMembers.isLoading && !addMembers.hasError && !addMembers.isEmpty
                clip: true
                model: addMembers.model
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                Accessible.name: "Contacts to add"
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                delegate: ListRow {
                    id: candidate
                    required property string userId
                    required property string fullName
                    required property string email
                    required property string profilePicture
                    required property int index
                    // A string list is an array here; the linter knows none of its methods.
                    readonly property bool ticked: addMembers.selectedUserIds.indexOf(userId) >= 0 // qmllint disable type

                    width: ListView.view.width
                    padding: 8
                    typingTarget: search
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: fullName.trim().length > 0 ? fullName : email
                    Accessible.checkable: true
                    Accessible.checked: ticked
                    onClicked: addMembers.updateUserSelection(userId, !ticked)

                    background: Rectangle {
                        color: candidate.hovered ? Theme.withAlpha(Theme.colors.textOnSurface, Theme.hoverOpacity) : "transparent"
                        Rectangle {
                            visible: candidate.index < candidates.count - 1
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            height: 1
                            color: Theme.colors.outlineVariant
                        }
                        FocusRing {
                            shown: candidate.visualFocus
                            gap: -Theme.focusRingWidth - 1
                        }
                    }

                    contentItem: RowLayout {
                        spacing: 12
                        UserAvatar {
                            Layout.preferredWidth: 40
                            Layout.preferredHeight: 40
                            userId: candidate.userId
                            profilePictureId: candidate.profilePicture
                            radiusValue: 20
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainLabel {
                                Layout.fillWidth: true
                                text: Emoji.label(candidate.fullName)
                                wrapMode: Text.NoWrap
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Accessible.ignored: true
                            }
                            PlainLabel {
                                Layout.fillWidth: true
                                text: candidate.email
                                wrapMode: Text.NoWrap
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.pixelSize: Theme.typography.bodySmall
                                color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
                                Accessible.ignored: true
                            }
                        }
                        SelectionCheckBox {
                            objectName: "candidateCheckBox"
                            checked: candidate.ticked
                            focusPolicy: Qt.NoFocus
                            Accessible.ignored: true
                            Accessible.name: candidate.Accessible.name
                            onToggled: {
                                const wanted = checked
                                checked = Qt.binding(() => candidate.ticked)
                                addMembers.updateUserSelection(candidate.userId, wanted)
                            }
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            TextButton {
                objectName: "addMembersCancelButton"
                text: "Cancel"
                onClicked: root.close()
            }
            FilledButton {
                objectName: "addMembersConfirmButton"
                text: "Add (" + addMembers.selectedUserIds.length + ")"
                enabled: addMembers.selectedUserIds.length > 0 && !addMembers.isLoading
                onClicked: {
                    const chosen = addMembers.selectedUserIds
                    root.close()
                    root.membersChosen(chosen)
                }
            }
        }
    }
}
