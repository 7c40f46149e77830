import QtQuick
import Tolvic.Components

// One glyph of the Material Icons font; `size` in logical pixels.
Text {
    property string glyph
    property real size: 24

    text: glyph
    textFormat: Text.PlainText
    font.family: Theme.iconFontFamily
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    color: Theme.colors.textOnSurfaceVariant
    Accessible.ignored: true
}
