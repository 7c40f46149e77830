import QtQuick
import Tolvic.Components

// A line in italics in place of a bubble's content ("Message deleted", "Giphy unavailable").
// Hidden, it takes no room beside the content it stands in for. Wider than `maximumWidth` (the
// bubble's room), it wraps between words.
PlainLabel {
    property real maximumWidth: Infinity

    width: visible ? Math.min(implicitWidth, maximumWidth) : 0
    height: visible ? implicitHeight : 0
    font.italic: true
    wrapMode: Text.WordWrap
    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
}
