import QtQuick
import Tolvic.Components
import Tolvic.ConversationList

// The loading tile's title placeholder: a 120 x 16 bar with the avatar shimmer's moving light.
Rectangle {
    id: root

    property real sweep: -1.0

    implicitWidth: 120
    implicitHeight: 16
    radius: 4
    Accessible.ignored: true

    // Only while shown: a hidden placeholder (one in a closed overlay) would keep the window
    // drawing frames.
    NumberAnimation on sweep {
        running: root.visible
        from: -1.0
        to: 2.0
        duration: 1500
        easing.type: Easing.InOutSine
        loops: Animation.Infinite
    }

    readonly property real band: (sweep + 0.5) / 2
    function clamp(x) { return Math.max(0, Math.min(1, x)) }

    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0.0; color: Theme.withAlpha(Theme.colors.surface, 0.3) }
        GradientStop { position: root.clamp(root.band - 0.25); color: Theme.withAlpha(Theme.colors.surface, 0.3) }
        GradientStop { position: root.clamp(root.band); color: Theme.withAlpha(Theme.colors.surface, 0.1) }
        GradientStop { position: root.clamp(root.band + 0.25); color: Theme.withAlpha(Theme.colors.surface, 0.3) }
        GradientStop { position: 1.0; color: Theme.withAlpha(Theme.colors.surface, 0.3) }
    }
}
