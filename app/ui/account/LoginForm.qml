import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Account
import Tolvic.Components

// Title, e-mail, password, "Forgot Password?" and "Log in", top to bottom. Enter in either field
// signs in when the button is enabled.
ColumnLayout {
    id: root

    required property LoginViewModel viewModel
    readonly property bool loading: viewModel.state.loading

    function submit() {
        if (loginButton.enabled)
            root.viewModel.loginButtonClicked()
    }

    spacing: 16

    BusyFocusKeeper {
        busy: root.loading
        onLost: root.focusFirstField()
    }

    PlainLabel {
        Layout.fillWidth: true
        text: qsTr("Log in to your Tolvic Account")
        font.pixelSize: Theme.typography.titleLarge
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.Heading
    }

    // Keyboard focus to the e-mail field (on opening and on coming back to the screen).
    function focusFirstField() {
        emailField.forceFieldFocus()
    }

    OutlinedTextField {
        id: emailField
        objectName: "emailField"
        Layout.fillWidth: true
        labelText: qsTr("Email")
        hintText: qsTr("Enter email address")
        leadingGlyph: Icons.email
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        errorText: root.viewModel.state.emailError
        fieldEnabled: !root.loading
        onEdited: text => root.viewModel.emailUpdated(text)
        onAccepted: root.submit()
        Component.onCompleted: forceFieldFocus()
    }

    PasswordField {
        objectName: "passwordField"
        Layout.fillWidth: true
        labelText: qsTr("Password")
        hintText: qsTr("Enter Password")
        errorText: root.viewModel.state.passwordError
        fieldEnabled: !root.loading
        onChanged: text => root.viewModel.passwordUpdated(text)
        onAccepted: root.submit()
    }

    TextButton {
        objectName: "forgotPasswordButton"
        Layout.alignment: Qt.AlignRight
        text: qsTr("Forgot Password?")
        enabled: !root.loading
        onClicked: root.viewModel.forgotPasswordClicked()
    }

    FilledButton {
        id: loginButton
        objectName: "loginButton"
        Layout.fillWidth: true
        medium: true
        text: qsTr("Log in")
        busy: root.loading
        enabled: root.viewModel.state.loginButtonEnabled && !root.loading
        onClicked: root.viewModel.loginButtonClicked()
    }
}
