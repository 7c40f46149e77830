import QtQuick
import Tolvic.Components

// A low-emphasis action (links, dialog actions): the label in the primary colour, no fill.
// See ButtonBase for `busy` and `medium`.
ButtonBase {
    leftPadding: 12
    rightPadding: 12
    contentColor: Theme.colors.primary
}
