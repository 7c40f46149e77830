import QtQuick
import QtQuick.Controls
import Tolvic.Account
import Tolvic.Components

// A password input with a show/hide toggle. Every field starts masked and keeps its own flag;
// a disabled field's toggle does nothing.
OutlinedTextField {
    id: root

    property bool passwordVisible: false

    // Every change of the text, with the whole text.
    signal changed(string text)

    leadingGlyph: Icons.lock
    echoMode: passwordVisible ? TextInput.Normal : TextInput.Password
    field.passwordCharacter: "\u2022"
    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase
    onEdited: text => root.changed(text)

    function _toggleVisible() {
        if (root.fieldEnabled)
            root.passwordVisible = !root.passwordVisible
    }

    // The field's Loader makes it: Qt 6.4's Loader cannot create a component bound to this file,
    // so its names are looked up.
    // qmllint disable unqualified
    trailing: Component {
        IconButton {
            objectName: "passwordToggle"
            enabled: root.fieldEnabled
            // Reached with Tab; a click leaves the keyboard in the field.
            focusPolicy: Qt.TabFocus
            glyph: root.passwordVisible ? Icons.visibilityOff : Icons.visibility
            iconSize: 18
            Accessible.name: root.passwordVisible ? qsTr("Hide password") : qsTr("Show password")
            onClicked: root._toggleVisible()
        }
    }
    // qmllint enable unqualified
}
