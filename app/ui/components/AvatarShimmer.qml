import QtQuick
import Tolvic.Components

// The moving placeholder of an avatar: a light band sweeping left to right every 1.5 s, in
// `shade` at 30 % with the band at 10 %.
Rectangle {
    id: root

    property real radiusValue: 24
    property color shade: Theme.colors.textOnSurface
    // Set by the animation alone, from -1 to 2.
    property real sweep

    implicitWidth: radiusValue * 2
    implicitHeight: radiusValue * 2
    radius: radiusValue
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

    // Alignment a lies at (a + 1) / 2 of the width; the gradient runs from v - 1 to v, so its
    // lighter middle is at (v + 0.5) / 2 and its ends a quarter of the width to either side.
    readonly property real band: (sweep + 0.5) / 2
    function clamp(x) { return Math.max(0, Math.min(1, x)) }

    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0.0; color: Theme.withAlpha(root.shade, 0.3) }
        GradientStop { position: root.clamp(root.band - 0.25); color: Theme.withAlpha(root.shade, 0.3) }
        GradientStop { position: root.clamp(root.band); color: Theme.withAlpha(root.shade, 0.1) }
        GradientStop { position: root.clamp(root.band + 0.25); color: Theme.withAlpha(root.shade, 0.3) }
        GradientStop { position: 1.0; color: Theme.withAlpha(root.shade, 0.3) }
    }
}
