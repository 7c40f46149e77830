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

    // Avatar's Loader makes it: Qt 6.4's Loader cannot create a component bound to this file.
    fallback: Icon {
        glyph: Icons.person
        size: root.radiusValue // qmllint disable unqualified
        color: Theme.withAlpha(Theme.colors.primary, 0.6)
    }
}
