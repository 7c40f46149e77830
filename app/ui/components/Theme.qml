pragma Singleton
import QtQuick
import Tolvic.Components

// Colours, type and shapes of every screen. Colours are the generated Material 3 roles of the
// brand seed; dark follows the system setting.
QtObject {
    readonly property bool dark: ColorScheme.dark
    readonly property ThemePalette palette: ThemePalette {}
    readonly property QtObject colors: dark ? palette.dark : palette.light

    readonly property string fontFamily: "Noto Sans"
    readonly property string iconFontFamily: "Material Icons"

    // Material 3 type scale: pixel sizes and weights.
    readonly property QtObject typography: QtObject {
        readonly property int titleLarge: 22
        readonly property int titleMedium: 16
        readonly property int bodyLarge: 16
        readonly property int bodyMedium: 14
        readonly property int bodySmall: 12
        readonly property int labelLarge: 14
        readonly property int labelSmall: 10
        readonly property int buttonLabel: 16
    }

    // Corner radii.
    readonly property QtObject shapes: QtObject {
        readonly property int extraSmall: 4
        readonly property int small: 8
        readonly property int medium: 12
        readonly property int large: 16
    }

    // Window widths: two panes above the breakpoint, the master pane this wide.
    readonly property int breakpoint: 600
    readonly property int masterWidth: 400
    readonly property int formMaxWidth: 400

    function withAlpha(c, alpha) {
        return Qt.rgba(c.r, c.g, c.b, alpha)
    }
}
