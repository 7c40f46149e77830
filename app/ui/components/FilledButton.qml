import QtQuick
import Tolvic.Components

// The main action of a screen: label in "on primary" on the primary colour. See ButtonBase for
// `busy` and `medium`.
ButtonBase {
    containerColor: Theme.colors.primary
    contentColor: Theme.colors.textOnPrimary
}
