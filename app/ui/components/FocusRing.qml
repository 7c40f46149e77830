import QtQuick
import Tolvic.Components

// The keyboard focus indicator: put one inside a control's background and bind `shown` to the
// control's visualFocus. A ring in the secondary colour, `Theme.focusRingGap` outside the parent's
// edge (a negative `gap` draws it inside, for controls that touch the window's edge).
Rectangle {
    property bool shown: false
    // The parent's corner radius; the ring follows it.
    property real cornerRadius: 0
    property real gap: Theme.focusRingGap
    property color ringColor: Theme.colors.secondary

    readonly property real outset: gap + Theme.focusRingWidth

    objectName: "focusRing"
    visible: shown
    anchors.fill: parent
    anchors.margins: -outset
    radius: cornerRadius > 0 ? cornerRadius + outset : 0
    color: "transparent"
    border.width: Theme.focusRingWidth
    border.color: ringColor
    Accessible.ignored: true
}
