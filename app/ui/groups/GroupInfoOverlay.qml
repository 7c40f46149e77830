pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Groups

// "Group Info": the group's picture, name and active members, live; for an admin, adding
// members, editing the name and picture, the admin role and removing members. Made when
// opened and destroyed when closed, with its view model.
Dialog {
    id: root

    property string conversationId

    readonly property alias viewModel: groupInfo
    readonly property Item window: Overlay.overlay

    title: "Group Info"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: window ? Math.min(Math.max(Math.min(window.width * 0.6, 720), 360), window.width) : 360
    height: window ? Math.min(Math.max(Math.min(window.height * 0.85, 760), 480), window.height) : 480
    padding: 16
    topPadding: 8
    Overlay.modal: Rectangle {
        objectName: "dialogScrim"
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
        Accessible.role: Accessible.Button
        Accessible.name: "Dismiss group info dialog"
    }

    // A member row's trailing controls: its visible children in reading order on one line,
    // right-aligned, 8 apart; those that do not fit in `maximumWidth` go on further lines, 4
    // below, each line right-aligned.
    component TrailingControls: Item {
        id: trailing

        property real maximumWidth: 0
        readonly property int gap: 8
        readonly property int lineGap: 4

        // Every size and visibility the layout reads: a change of any lays the children out again.
        readonly property string layoutKey: {
            const parts = [maximumWidth, width]
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                parts.push(child.visible + ":" + child.width + ":" + child.height)
            }
            return parts.join(",")
        }

        // The visible children split into lines no wider than `limit`, in order.
        function linesWithin(limit) {
            const lines = []
            let line = []
            let lineWidth = 0
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (!child.visible)
                    continue
                const needed = line.length === 0 ? child.width : lineWidth + gap + child.width
                if (line.length > 0 && needed > limit) {
                    lines.push({ items: line, width: lineWidth })
                    line = [child]
                    lineWidth = child.width
                } else {
                    line.push(child)
                    lineWidth = needed
                }
            }
            if (line.length > 0)
                lines.push({ items: line, width: lineWidth })
            return lines
        }

        function relayout() {
            let widest = 0
            for (const line of linesWithin(maximumWidth))
                widest = Math.max(widest, line.width)
            implicitWidth = Math.min(widest, maximumWidth)
            const lines = linesWithin(width > 0 ? width : implicitWidth)
            let y = 0
            for (const line of lines) {
                let lineHeight = 0
                for (const item of line.items)
                    lineHeight = Math.max(lineHeight, item.height)
                let x = (width > 0 ? width : implicitWidth) - line.width
                for (const item of line.items) {
                    item.x = x
                    item.y = y + (lineHeight - item.height) / 2
                    x += item.width + gap
                }
                y += lineHeight + lineGap
            }
            implicitHeight = lines.length > 0 ? y - lineGap : 0
        }

        // Laid out after the change: the layout sets the sizes the key reads. (The linter cannot
        // tell that Qt.callLater is a function.)
        onLayoutKeyChanged: Qt.callLater(relayout) // qmllint disable type
        Component.onCompleted: relayout()

        // The name beside it gives way (it elides) before a control is cut.
        Layout.minimumWidth: implicitWidth
        Layout.preferredWidth: implicitWidth
        Layout.maximumWidth: maximumWidth
        Layout.preferredHeight: implicitHeight
        Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
    }

    GroupInfoViewModel {
        id: groupInfo
        conversationId: root.conversationId
    }

    onClosed: {
        groupInfo.close()
        root.destroy()
    }

    function openAddMembers() {
        const dialog = addMembersComponent.createObject(Overlay.overlay, { existingMemberIds: groupInfo.memberIds }) as GroupAddMembersDialog
        dialog.membersChosen.connect(ids => groupInfo.addChosenMembers(ids))
        dialog.open()
    }
    function openEdit() {
        const dialog = editComponent.createObject(Overlay.overlay, {
            initialTitle: groupInfo.title, conversationId: root.conversationId, logoId: groupInfo.logoId
        }) as GroupEditDialog
        dialog.saved.connect((title, bytes, hasImage) => groupInfo.saveDetails(title, bytes, hasImage))
        dialog.pickFailed.connect(error => groupInfo.pictureFailed(error))
        dialog.open()
    }
    function confirmRemove(userId, fullName) {
        const dialog = removeComponent.createObject(Overlay.overlay, { userId: userId, fullName: fullName }) as RemoveMemberDialog
        dialog.confirmed.connect(id => groupInfo.removeConfirmed(id))
        dialog.open()
    }

    Component { id: addMembersComponent; GroupAddMembersDialog {} }
    Component { id: editComponent; GroupEditDialog {} }
    Component { id: removeComponent; RemoveMemberDialog {} }

    background: Rectangle {
        color: Theme.colors.surfaceContainerHigh
        radius: Theme.shapes.extraLarge
    }

    // In a narrow dialog "Add members" shows its icon alone (its name and tooltip stay): the
    // title keeps its room.
    readonly property bool compactHeader: width < 440

    header: RowLayout {
        spacing: 8
        PlainLabel {
            objectName: "groupInfoTitle"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 16
            text: root.title
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            font.pixelSize: Theme.typography.titleMedium
            font.weight: Font.Medium
        }
        FilledButton {
            id: addMembersButton
            objectName: "addMembersButton"
            Layout.topMargin: 16
            visible: groupInfo.isAdmin
            enabled: !groupInfo.isWorking
            // The icon alone sits in the middle of the pill.
            leftPadding: root.compactHeader ? 23 : 16
            rightPadding: root.compactHeader ? 23 : 24
            text: "Add members"
            ToolTip.visible: hovered && root.compactHeader
            ToolTip.text: text
            contentItem: Row {
                spacing: 8
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: Icons.personAdd
                    size: 18
                    color: addMembersButton.shownContentColor
                }
                PlainLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !root.compactHeader
                    text: addMembersButton.text
                    wrapMode: Text.NoWrap
                    font: addMembersButton.font
                    color: addMembersButton.shownContentColor
                    Accessible.ignored: true
                }
            }
            onClicked: root.openAddMembers()
        }
        IconButton {
            objectName: "editGroupButton"
            Layout.topMargin: 16
            visible: groupInfo.isAdmin
            enabled: !groupInfo.isWorking
            glyph: Icons.edit
            iconSize: 20
            Accessible.name: "Edit group"
            ToolTip.visible: hovered
            ToolTip.text: "Edit group"
            onClicked: root.openEdit()
        }
        IconButton {
            objectName: "closeButton"
            Layout.topMargin: 16
            Layout.rightMargin: 16
            glyph: Icons.close
            iconSize: 20
            Accessible.name: "Close"
            ToolTip.visible: hovered
            ToolTip.text: "Close"
            onClicked: root.close()
        }
    }

    // The rows read the list, their hover handlers and badges by their ids.
    contentItem: Item { // qmllint disable deferred-property-id
        BusyIndicator {
            anchors.centerIn: parent
            running: groupInfo.isLoading
            visible: running
            Accessible.name: qsTr("Loading group")
        }

        ColumnLayout {
            anchors.fill: parent
            visible: !groupInfo.isLoading
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                spacing: 16

                ConversationAvatar {
                    Layout.preferredWidth: 56
                    Layout.preferredHeight: 56
                    conversationId: root.conversationId
                    logoId: groupInfo.logoId
                    radiusValue: 28
                    placeholderColor: Theme.colors.primaryContainer
                    placeholderGlyph: Icons.group
                    placeholderIconColor: Theme.colors.textOnPrimaryContainer
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    PlainLabel {
                        objectName: "groupTitle"
                        Layout.fillWidth: true
                        text: Emoji.label(groupInfo.title)
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: Theme.typography.titleLarge
                    }
                    PlainLabel {
                        objectName: "memberCount"
                        Layout.fillWidth: true
                        text: groupInfo.memberCount + " members"
                        font.pixelSize: Theme.typography.bodyMedium
                        color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
                    }
                }
            }

            PlainLabel {
                objectName: "groupError"
                Layout.fillWidth: true
                visible: groupInfo.error.length > 0
                horizontalAlignment: Text.AlignHCenter
                text: groupInfo.error
                color: Theme.colors.error
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                PlainLabel {
                    anchors.centerIn: parent
                    visible: groupInfo.memberCount === 0
                    text: "No members found."
                }

                ListView {
                    id: memberList
                    objectName: "memberList"
                    anchors.fill: parent
                    visible: groupInfo.memberCount > 0
                    clip: true
                    model: groupInfo.members
                    boundsBehavior: Flickable.StopAtBounds
                    Accessible.role: Accessible.List
                    Accessible.name: "Members"
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                    delegate: ItemDelegate {
                        id: member
                        required property string userId
                        required property string fullName
                        required property string email
                        required property string profilePicture
                        required property bool isAdmin
                        required property bool isMe
                        required property int index

                        width: ListView.view.width
                        hoverEnabled: false
                        focusPolicy: Qt.NoFocus
                        padding: 8
                        Accessible.role: Accessible.ListItem
                        Accessible.name: fullName

                        background: Rectangle {
                            color: "transparent"
                            Rectangle {
                                visible: member.index < memberList.count - 1
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                height: 1
                                color: Theme.colors.outlineVariant
                            }
                        }

                        // The tool tip and the badge read their handler and label by their ids.
                        contentItem: RowLayout { // qmllint disable deferred-property-id
                            spacing: 12

                            UserAvatar {
                                Layout.preferredWidth: 44
                                Layout.preferredHeight: 44
                                userId: member.userId
                                profilePictureId: member.profilePicture
                                radiusValue: 22
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                PlainLabel {
                                    Layout.fillWidth: true
                                    text: Emoji.label(member.fullName)
                                    wrapMode: Text.NoWrap
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    Accessible.ignored: true
                                }
                                PlainLabel {
                                    Layout.fillWidth: true
                                    text: member.email
                                    wrapMode: Text.NoWrap
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    font.pixelSize: Theme.typography.bodySmall
                                    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
                                    Accessible.ignored: true
                                    HoverHandler { id: emailHover }
                                    ToolTip.visible: emailHover.hovered && member.email.length > 0
                                    ToolTip.text: member.email
                                    ToolTip.delay: 500
                                }
                            }

                            TrailingControls {
                                objectName: "memberTrailing"
                                maximumWidth: memberList.width * 0.5

                                Rectangle {
                                    objectName: "adminBadge"
                                    visible: member.isAdmin
                                    width: badgeLabel.implicitWidth + 16
                                    height: badgeLabel.implicitHeight + 8
                                    radius: 12
                                    color: Theme.colors.primaryContainer
                                    PlainLabel {
                                        id: badgeLabel
                                        anchors.centerIn: parent
                                        text: "Admin"
                                        wrapMode: Text.NoWrap
                                        font.pixelSize: Theme.typography.labelSmall
                                        color: Theme.colors.textOnPrimaryContainer
                                    }
                                }
                                TextButton {
                                    objectName: "adminToggleButton"
                                    visible: groupInfo.isAdmin && !member.isMe
                                    enabled: !groupInfo.isWorking
                                    text: member.isAdmin ? "Remove admin" : "Make admin"
                                    onClicked: groupInfo.toggleAdminPressed(member.userId, member.isAdmin)
                                }
                                TextButton {
                                    objectName: "removeMemberButton"
                                    visible: groupInfo.isAdmin && !member.isMe
                                    enabled: !groupInfo.isWorking
                                    text: "Remove"
                                    contentColor: Theme.colors.error
                                    onClicked: root.confirmRemove(member.userId, member.fullName)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
