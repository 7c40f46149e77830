import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Groups

// The top of an open conversation: its picture and name, and for a group the options button
// whose "Group Info" opens the group information dialog.
Rectangle {
    id: root

    property string conversationId

    implicitHeight: 64
    color: Theme.colors.surface

    // The conversation's tile view model, made again for each conversation shown (it follows
    // the one it started with).
    property ConversationTileViewModel tile: null
    readonly property bool isGroup: tile ? tile.isGroup : false
    readonly property bool hasLogo: tile ? tile.hasLogo : false
    readonly property string logoId: tile ? tile.logoId : ""
    readonly property string otherUserId: tile ? tile.otherUserId : ""
    readonly property string title: tile ? tile.title : ""

    Component { id: tileComponent; ConversationTileViewModel {} }
    function renewTile() {
        const previous = root.tile
        root.tile = root.conversationId.length > 0 ? tileComponent.createObject(root, { conversationId: root.conversationId }) : null
        if (previous)
            previous.destroy()
    }
    onConversationIdChanged: renewTile()
    Component.onCompleted: renewTile()

    function openGroupInfo() {
        const dialog = groupInfoComponent.createObject(root, { conversationId: root.conversationId })
        dialog.open()
    }
    Component { id: groupInfoComponent; GroupInfoOverlay {} }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12

        Item {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            Rectangle {
                visible: !root.hasLogo
                anchors.fill: parent
                radius: 20
                color: Theme.withAlpha(Theme.colors.primaryContainer, 0.8)
                Icon {
                    anchors.centerIn: parent
                    glyph: root.isGroup ? Icons.group : Icons.person
                    size: 20
                    color: Theme.withAlpha(Theme.colors.primary, 0.6)
                }
            }
            Loader {
                active: root.hasLogo
                sourceComponent: !root.isGroup && root.otherUserId.length > 0 ? userPicture : groupPicture
                Component {
                    id: userPicture
                    UserAvatar { userId: root.otherUserId; profilePictureId: root.logoId; radiusValue: 20 }
                }
                Component {
                    id: groupPicture
                    ConversationAvatar { conversationId: root.conversationId; logoId: root.logoId; radiusValue: 20 }
                }
            }
        }

        PlainLabel {
            objectName: "conversationTitle"
            Layout.fillWidth: true
            text: root.title
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: Theme.typography.titleMedium
            font.weight: Font.Medium
            Accessible.role: Accessible.Heading
        }

        IconButton {
            id: optionsButton
            objectName: "conversationOptionsButton"
            visible: root.isGroup
            glyph: Icons.moreVert
            Accessible.name: "Conversation options"
            ToolTip.visible: hovered
            ToolTip.text: "Conversation options"
            onClicked: optionsMenu.popup(optionsButton, 0, optionsButton.height)
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.colors.outlineVariant
    }

    Menu {
        id: optionsMenu
        title: "Conversation options"

        MenuItem {
            objectName: "groupInfoOption"
            implicitHeight: 48
            indicator: null
            arrow: null
            text: "Group Info"
            Accessible.name: text
            contentItem: RowLayout {
                spacing: 8
                Icon {
                    glyph: Icons.info
                    size: 18
                    color: Theme.colors.textOnSurface
                }
                PlainLabel {
                    Layout.fillWidth: true
                    text: "Group Info"
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
            }
            onTriggered: root.openGroupInfo()
        }
    }
}
