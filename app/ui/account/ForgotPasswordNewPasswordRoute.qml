import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Account
import Tolvic.Components

// The new-password step: the password twice; "Send" stays disabled until both are valid and equal.
AccountFormPage {
    id: root

    required property ForgotPasswordNewPasswordViewModel viewModel

    function submit() {
        if (sendButton.enabled)
            root.viewModel.sendClicked()
    }

    barTitle: qsTr("Forgot Password - Enter New Password")
    heading: qsTr("Please register your new password")
    firstField: newPasswordField

    PasswordField {
        id: newPasswordField
        objectName: "newPasswordField"
        Layout.fillWidth: true
        labelText: qsTr("New Password")
        hintText: qsTr("Enter new password")
        onChanged: text => root.viewModel.newPasswordUpdated(text)
        onAccepted: root.submit()
    }

    PasswordField {
        objectName: "confirmPasswordField"
        Layout.fillWidth: true
        labelText: qsTr("Confirm New Password")
        hintText: qsTr("Confirm new password")
        onChanged: text => root.viewModel.newPasswordConfirmUpdated(text)
        onAccepted: root.submit()
    }

    FilledButton {
        id: sendButton
        objectName: "sendButton"
        Layout.fillWidth: true
        medium: true
        text: qsTr("Send")
        enabled: root.viewModel.state.sendEnabled
        onClicked: root.viewModel.sendClicked()
    }
}
