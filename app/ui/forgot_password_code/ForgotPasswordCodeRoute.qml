import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.ForgotPasswordCode

// The code step: at most six digits, "Send" and "Resend Email".
AccountFormPage {
    id: root

    required property ForgotPasswordCodeViewModel viewModel
    readonly property bool loading: viewModel.state.loading

    function submit() {
        if (sendButton.enabled)
            root.viewModel.sendClicked()
    }

    barTitle: qsTr("Forgot Password - Enter Code")
    heading: qsTr("Enter the 6-digit code we sent to your email address")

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
        enabled: root.viewModel.state.sendEnabled && !root.loading
        Accessible.name: text
        onClicked: root.viewModel.sendClicked()
    }

    Button {
        font.capitalization: Font.MixedCase
        objectName: "resendButton"
        Layout.fillWidth: true
        flat: true
        text: qsTr("Resend Email")
        font.pixelSize: Theme.typography.buttonLabel
        topPadding: 16
        bottomPadding: 16
        enabled: !root.loading
        Accessible.name: text
        onClicked: root.viewModel.resendCodeClicked()
        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: 1
            border.color: parent.enabled ? Theme.colors.outline : Theme.withAlpha(Theme.colors.outline, 0.4)
        }
    }
}
