import QtQuick
import Tolvic.Components

// The loading tile's title placeholder: a 120 x 16 bar with the avatar shimmer's moving light.
AvatarShimmer {
    implicitWidth: 120
    implicitHeight: 16
    radius: 4
    shade: Theme.colors.surface
}
