import QtQuick
import QtQuick.Controls
import Tolvic.Components

// Text that is never read as markup: anything a user or a server wrote is shown through this.
Label {
    textFormat: Text.PlainText
    font.family: Theme.fontFamily
    color: Theme.colors.textOnSurface
    wrapMode: Text.Wrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
