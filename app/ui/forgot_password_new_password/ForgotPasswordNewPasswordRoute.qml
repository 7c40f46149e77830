import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.ForgotPasswordNewPassword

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

    PasswordField {
        objectName: "newPasswordField"
        Layout.fillWidth: true
        labelText: qsTr("New Password")
        hintText: qsTr("Enter new password")
        onChanged: text => root.viewModel.newPasswordUpdated(text)
        onAccepted: root.submit()
        Component.onCompleted: forceFieldFocus()
    }

    PasswordField {
        objectName: "confirmPasswordField"
        Layout.fillWidth: true
        labelText: qsTr("Confirm New Password")
        hintText: qsTr("Confirm new password")
        onChanged: text => root.viewModel.newPasswordConfirmUpdated(text)
        onAccepted: root.submit()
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
        enabled: root.viewModel.state.sendEnabled
        Accessible.name: text
        onClicked: root.viewModel.sendClicked()
    }
}
