import QtQuick
import Tolvic.Components

// A user's profile picture in a circle; the person icon when it cannot be had.
Avatar {
    id: root

    property string userId
    property string profilePictureId

    kind: AvatarLoader.User
    ownerId: userId
    pictureId: profilePictureId
    Accessible.name: qsTr("Profile picture")

    fallback: Icon {
        glyph: Icons.person
        size: root.radiusValue
        color: Theme.withAlpha(Theme.colors.primary, 0.6)
    }
}
