import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.ForgotPassword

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

    OutlinedTextField {
        objectName: "emailField"
        Layout.fillWidth: true
        labelText: qsTr("Email")
        hintText: qsTr("Enter email address")
        leadingGlyph: Icons.email
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        fieldEnabled: !root.loading
        onEdited: text => root.viewModel.emailUpdated(text)
        onAccepted: root.submit()
        Component.onCompleted: forceFieldFocus()
    }

    Button {
        font.capitalization: Font.MixedCase
        id: sendButton
        objectName: "sendButton"
        Layout.fillWidth: true
        highlighted: true
        text: qsTr("Send")
        font.pixelSize: Theme.typography.buttonLabel
        topPadding: 16
        bottomPadding: 16
        enabled: root.viewModel.state.sendCodeEnabled && !root.loading
        Accessible.name: text
        onClicked: root.viewModel.sendResetCodeClicked()
    }
}
