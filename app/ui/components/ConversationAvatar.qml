import QtQuick
import Tolvic.Components

// A conversation's logo in a circle; the group icon (or `errorIcon`) when it cannot be had.
Rectangle {
    id: root

    property string conversationId
    property string logoId
    property real radiusValue: 24
    property Component errorIcon

    width: radiusValue * 2
    height: radiusValue * 2
    radius: radiusValue
    color: Theme.withAlpha(Theme.colors.surface, 0.1)
    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Conversation picture")

    AvatarLoader {
        id: loader
        kind: AvatarLoader.Conversation
        ownerId: root.conversationId
        blobId: root.logoId
    }

    AvatarShimmer {
        visible: loader.isLoading
        radiusValue: root.radiusValue
    }

    CircleImage {
        anchors.fill: parent
        visible: !loader.isLoading && loader.hasImage
        image: loader.image
    }

    Loader {
        anchors.centerIn: parent
        active: !loader.isLoading && !loader.hasImage
        sourceComponent: root.errorIcon !== null ? root.errorIcon : groupIcon
    }

    Component {
        id: groupIcon
        Icon {
            glyph: Icons.group
            size: root.radiusValue
            color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
        }
    }
}
