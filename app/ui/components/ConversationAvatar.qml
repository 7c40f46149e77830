import QtQuick
import Tolvic.Components

// A conversation's logo in a circle; the group icon (or `errorIcon`) when it cannot be had.
Avatar {
    id: root

    property string conversationId
    property string logoId
    property Component errorIcon

    kind: AvatarLoader.Conversation
    ownerId: conversationId
    pictureId: logoId
    Accessible.name: qsTr("Conversation picture")
    fallback: errorIcon !== null ? errorIcon : groupIcon

    // Avatar's Loader makes it: Qt 6.4's Loader cannot create a component bound to this file.
    Component {
        id: groupIcon
        Icon {
            glyph: Icons.group
            size: root.radiusValue // qmllint disable unqualified
            color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
        }
    }
}
