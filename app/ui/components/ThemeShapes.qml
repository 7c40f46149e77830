import QtQuick

// Corner radii.
QtObject {
    readonly property int extraSmall: 4
    readonly property int small: 8
    readonly property int medium: 12
    readonly property int large: 16
    readonly property int extraLarge: 28
}
