import QtQuick
import Tolvic.Components

// A line in italics in place of a bubble's content ("Message deleted", "Giphy unavailable").
// Hidden, it takes no room beside the content it stands in for.
PlainLabel {
    width: visible ? implicitWidth : 0
    height: visible ? implicitHeight : 0
    font.italic: true
    wrapMode: Text.NoWrap
    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
}
