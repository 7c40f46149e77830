import QtQuick
import Tolvic.Components

// A secondary action beside a FilledButton: the label in the primary colour inside an outline.
// See ButtonBase for `busy` and `medium`.
ButtonBase {
    contentColor: Theme.colors.primary
    outlineColor: Theme.colors.outline
}
