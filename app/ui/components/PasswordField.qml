import QtQuick
import QtQuick.Controls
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

    trailing: Component {
        ToolButton {
            objectName: "passwordToggle"
            enabled: root.fieldEnabled
            focusPolicy: Qt.TabFocus
            implicitWidth: 40
            implicitHeight: 40
            contentItem: Icon {
                glyph: root.passwordVisible ? Icons.visibilityOff : Icons.visibility
                size: 18
            }
            Accessible.name: root.passwordVisible ? qsTr("Hide password") : qsTr("Show password")
            onClicked: root._toggleVisible()
        }
    }
}
