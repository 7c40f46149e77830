import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Account
import Tolvic.Components

// The e-mail step of the password reset.
AccountFormPage {
    id: root

    required property ForgotPasswordViewModel viewModel
    readonly property bool loading: viewModel.state.loading

    function submit() {
        if (sendButton.enabled)
            root.viewModel.sendResetCodeClicked()
    }

    barTitle: qsTr("Forgot Password")
    heading: qsTr("Enter your email address to initiate password reset")
    busy: root.loading
    firstField: emailField

    OutlinedTextField {
        id: emailField
        objectName: "emailField"
        Layout.fillWidth: true
        labelText: qsTr("Email")
        hintText: qsTr("Enter email address")
        leadingGlyph: Icons.email
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        fieldEnabled: !root.loading
        onEdited: text => root.viewModel.emailUpdated(text)
        onAccepted: root.submit()
    }

    FilledButton {
        id: sendButton
        objectName: "sendButton"
        Layout.fillWidth: true
        medium: true
        text: qsTr("Send")
        busy: root.loading
        enabled: root.viewModel.state.sendCodeEnabled && !root.loading
        onClicked: root.viewModel.sendResetCodeClicked()
    }
}
