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

    Component {
        id: groupIcon
        Icon {
            glyph: Icons.group
            size: root.radiusValue
            color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
        }
    }
}
