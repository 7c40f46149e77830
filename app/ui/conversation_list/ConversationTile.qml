import QtQuick
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.ConversationList

// One conversation of the list: picture, name, the status of my last message and the unread
// badge, all from the list's row (`entry`): the tile reads nothing of its own.
ListRow {
    id: root

    required property string conversationId
    // The list's row of the conversation, as its model's "tile" role gives it.
    property var entry
    property bool isSelected: false
    // A divider along the bottom, below the tile's 72 pixels (between one tile and the next).
    property bool divided: false

    readonly property alias viewModel: tile
    readonly property int stateKind: tile.stateKind

    implicitHeight: 72 + (divided ? 1 : 0)
    padding: 12
    bottomPadding: 12 + (divided ? 1 : 0)
    Accessible.role: Accessible.ListItem
    Accessible.name: tile.stateKind === 2
                     ? tile.title + (tile.unreadCount > 0 ? ", " + tile.badgeText + " " + qsTr("unread") : "")
                     : tile.stateKind === 3 ? "Error loading conversation" : qsTr("Loading conversation")
    Accessible.selected: isSelected

    ConversationTileViewModel {
        id: tile
        conversationId: root.conversationId
        row: root.entry
    }

    background: Rectangle {
        color: root.isSelected ? Theme.withAlpha(Theme.colors.primary, 0.1)
             : root.hovered ? Theme.withAlpha(Theme.colors.textOnSurface, 0.05) : "transparent"

        Rectangle {
            visible: root.divided
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.colors.outlineVariant
        }
        // Inside the tile: tiles touch the pane's edges and each other.
        FocusRing {
            shown: root.visualFocus
            gap: -Theme.focusRingWidth
        }
    }

    // The badge's size follows its text, reached by id.
    contentItem: RowLayout { // qmllint disable deferred-property-id
        spacing: 12

        // Leading: the picture, a shimmer while loading, an error circle on failure.
        Item {
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48

            AvatarShimmer {
                visible: tile.stateKind < 2
                radiusValue: 24
            }
            // Without a logo the avatar is the person placeholder, for groups too.
            Loader {
                active: tile.stateKind === 2
                sourceComponent: !tile.isGroup && tile.otherUserId.length > 0 ? userAvatar : conversationAvatar
                // The loader makes these in a context of its own, which this Qt refuses for bound
                // components: they stay unbound and reach the tile through its ids.
                // qmllint disable unqualified
                Component {
                    id: userAvatar
                    UserAvatar { userId: tile.otherUserId; profilePictureId: tile.logoId; radiusValue: 24 }
                }
                Component {
                    id: conversationAvatar
                    ConversationAvatar { conversationId: root.conversationId; logoId: tile.logoId; radiusValue: 24 }
                }
                // qmllint enable unqualified
            }
            Rectangle {
                visible: tile.stateKind === 3
                width: 48
                height: 48
                radius: 24
                color: Theme.withAlpha(Theme.colors.error, 0.1)
                Icon {
                    anchors.centerIn: parent
                    glyph: Icons.errorOutline
                    size: 24
                    color: Theme.colors.error
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            PlaceholderBar {
                visible: tile.stateKind < 2
            }
            PlainLabel {
                objectName: "tileTitle"
                visible: tile.stateKind === 2
                Layout.fillWidth: true
                text: Emoji.label(tile.title)
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.typography.bodyLarge
                font.weight: tile.unreadCount >= 1 ? Font.DemiBold : Font.Normal
                color: root.isSelected ? Theme.colors.primary : Theme.colors.textOnSurface
                Accessible.ignored: true
            }
            Icon {
                objectName: "tileStatus"
                visible: tile.stateKind === 2 && tile.messageStatus !== 0
                size: 16
                glyph: tile.messageStatus === 2 ? Icons.doneAll : Icons.check
                color: tile.messageStatus === 2 ? Theme.colors.primary : Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
                Accessible.ignored: false
                Accessible.role: Accessible.StaticText
                Accessible.name: tile.messageStatus === 2 ? qsTr("Read") : qsTr("Sent")
            }
            PlainLabel {
                visible: tile.stateKind === 3
                Layout.fillWidth: true
                text: "Error loading conversation"
                color: Theme.colors.error
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                Accessible.ignored: true
            }
            PlainLabel {
                visible: tile.stateKind === 3
                Layout.fillWidth: true
                text: tile.errorMessage
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                font.pixelSize: Theme.typography.bodySmall
                Accessible.ignored: true
            }
        }

        Rectangle {
            objectName: "unreadBadge"
            visible: tile.stateKind === 2 && tile.unreadCount >= 1
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: Math.max(20, badgeText.implicitWidth + 10)
            implicitHeight: 20
            radius: 10
            color: Theme.colors.primary

            PlainLabel {
                id: badgeText
                objectName: "unreadBadgeText"
                anchors.centerIn: parent
                text: tile.badgeText
                wrapMode: Text.NoWrap
                font.pixelSize: Theme.typography.bodySmall
                font.weight: Font.DemiBold
                color: Theme.colors.textOnPrimary
                Accessible.ignored: true
            }
        }
    }
}
