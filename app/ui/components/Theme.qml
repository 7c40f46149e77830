pragma Singleton
import QtQuick
import Tolvic.Components

// Colours, type and shapes of every screen. Colours are the generated Material 3 roles of the
// brand seed; dark follows the system setting.
QtObject {
    readonly property bool dark: ColorScheme.dark
    readonly property ThemePalette palette: ThemePalette {}
    readonly property ColorRoles colors: dark ? palette.dark : palette.light
    // The other scheme: colours drawn on the inverse surface (toasts).
    readonly property ColorRoles inverseColors: dark ? palette.light : palette.dark

    readonly property string fontFamily: "Noto Sans"
    readonly property string iconFontFamily: "Material Icons"

    // Material 3 type scale: pixel sizes.
    readonly property ThemeTypography typography: ThemeTypography {}

    // Corner radii.
    readonly property ThemeShapes shapes: ThemeShapes {}

    // Opacities of the layers drawn over a control's colour, and of the dim layer behind dialogs.
    readonly property real hoverOpacity: 0.08
    readonly property real pressedOpacity: 0.10
    readonly property real disabledContainerOpacity: 0.12
    readonly property real disabledContentOpacity: 0.38
    readonly property real scrimOpacity: 0.32

    // The keyboard focus ring: this thick, this far outside the control, in the secondary colour.
    readonly property int focusRingWidth: 3
    readonly property int focusRingGap: 2

    // Heights of the controls.
    readonly property int buttonHeight: 40
    readonly property int mediumButtonHeight: 56
    readonly property int topBarHeight: 64
    readonly property int navigationBarHeight: 80

    // Window widths: two panes above the breakpoint, the master pane this wide.
    readonly property int breakpoint: 600
    readonly property int masterWidth: 400
    readonly property int formMaxWidth: 400

    function withAlpha(c, alpha) {
        return Qt.rgba(c.r, c.g, c.b, alpha)
    }
}
