import QtQuick
import Tolvic.Components

// A picture in a circle, or its placeholder; UserAvatar and ConversationAvatar say whose picture
// and which fallback. Without a picture id it fetches nothing and is a plain circle holding an
// icon (the tiles' look unless the caller gives its own). With one it is a circle in the surface
// colour at 10 % holding the moving shimmer while the picture loads, the picture once loaded, and
// `fallback` when the picture cannot be had.
Rectangle {
    id: root

    property int kind: AvatarLoader.User
    property string ownerId
    property string pictureId
    property real radiusValue: 24
    property Component fallback

    property color placeholderColor: Theme.withAlpha(Theme.colors.primaryContainer, 0.8)
    property string placeholderGlyph: Icons.person
    property real placeholderIconSize: radiusValue
    property color placeholderIconColor: Theme.withAlpha(Theme.colors.primary, 0.6)
    // A placeholder in a row is left to the row's own name; one that stands alone (a header)
    // keeps the avatar's name.
    property bool placeholderNamed: false

    readonly property bool hasPictureId: pictureId.length > 0

    implicitWidth: radiusValue * 2
    implicitHeight: radiusValue * 2
    radius: radiusValue
    color: hasPictureId ? Theme.withAlpha(Theme.colors.surface, 0.1) : placeholderColor
    Accessible.role: Accessible.Graphic
    Accessible.ignored: !hasPictureId && !placeholderNamed

    AvatarLoader {
        id: loader
        kind: root.kind
        ownerId: root.ownerId
        blobId: root.pictureId
    }

    AvatarShimmer {
        visible: root.hasPictureId && loader.isLoading
        radiusValue: root.radiusValue
    }

    CircleImage {
        anchors.fill: parent
        visible: root.hasPictureId && !loader.isLoading && loader.hasImage
        // QImage has no QML type for the linter to check against.
        image: loader.image // qmllint disable type
    }

    Loader {
        anchors.centerIn: parent
        active: root.hasPictureId && !loader.isLoading && !loader.hasImage
        sourceComponent: root.fallback
    }

    Loader {
        anchors.centerIn: parent
        active: !root.hasPictureId
        // Qt 6.4's Loader cannot create a component bound to this file: its names are looked up.
        // qmllint disable unqualified
        sourceComponent: Icon {
            glyph: root.placeholderGlyph
            size: root.placeholderIconSize
            color: root.placeholderIconColor
        }
        // qmllint enable unqualified
    }
}
