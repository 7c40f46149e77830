import QtQuick
import Tolvic.Components

// A user's profile picture in a circle: the placeholder while it loads, the person icon when it
// cannot be had. Callers test the blob id first and draw their own placeholder when it is null.
Rectangle {
    id: root

    property string userId
    property string profilePictureId
    property real radiusValue: 24

    width: radiusValue * 2
    height: radiusValue * 2
    radius: radiusValue
    color: Theme.withAlpha(Theme.colors.surface, 0.1)
    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Profile picture")

    AvatarLoader {
        id: loader
        kind: AvatarLoader.User
        ownerId: root.userId
        blobId: root.profilePictureId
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

    Icon {
        anchors.centerIn: parent
        visible: !loader.isLoading && !loader.hasImage
        glyph: Icons.person
        size: root.radiusValue
        color: Theme.withAlpha(Theme.colors.primary, 0.6)
    }
}
