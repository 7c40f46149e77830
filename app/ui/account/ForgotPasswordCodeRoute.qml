import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Account
import Tolvic.Components

// The code step: at most six digits, "Send" and "Resend Email".
AccountFormPage {
    id: root

    required property ForgotPasswordCodeViewModel viewModel
    readonly property bool loading: viewModel.state.loading

    // Which of the two buttons started the request that runs: it shows the progress indicator.
    property string pendingAction

    function send() {
        root.pendingAction = "send"
        root.viewModel.sendClicked()
    }
    function submit() {
        if (sendButton.enabled)
            root.send()
    }

    barTitle: qsTr("Forgot Password - Enter Code")
    heading: qsTr("Enter the 6-digit code we sent to your email address")
    busy: root.loading
    firstField: codeField

    OutlinedTextField {
        id: codeField
        objectName: "codeField"
        Layout.fillWidth: true
        labelText: qsTr("Enter Code")
        hintText: qsTr("Enter verification code")
        inputMethodHints: Qt.ImhDigitsOnly
        fieldEnabled: !root.loading
        counterText: text.length + "/6"
        onEdited: typed => {
            // Letters and anything past the sixth digit are dropped as they are typed or pasted.
            const kept = root.viewModel.acceptableCode(typed)
            if (kept !== typed)
                codeField.text = kept
            root.viewModel.codeUpdated(kept)
        }
        onAccepted: root.submit()
    }

    FilledButton {
        id: sendButton
        objectName: "sendButton"
        Layout.fillWidth: true
        medium: true
        text: qsTr("Send")
        busy: root.loading && root.pendingAction === "send"
        enabled: root.viewModel.state.sendEnabled && !root.loading
        onClicked: root.send()
    }

    OutlinedButton {
        objectName: "resendButton"
        Layout.fillWidth: true
        medium: true
        text: qsTr("Resend Email")
        busy: root.loading && root.pendingAction === "resend"
        enabled: !root.loading
        onClicked: {
            root.pendingAction = "resend"
            root.viewModel.resendCodeClicked()
        }
    }
}
