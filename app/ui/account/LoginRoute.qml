import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Account
import Tolvic.Components

// The sign-in screen: above 600 logical pixels the side panel and the form in two equal halves,
// at 600 or less the form alone.
Page {
    id: root

    required property LoginViewModel viewModel
    readonly property bool wide: width > Theme.breakpoint

    signal backRequested()

    background: Rectangle { color: Theme.colors.surface }

    // Coming back from the reset flow puts the keyboard in the first field again.
    StackView.onActivated: form.focusFirstField()

    RowLayout {
        anchors.fill: parent
        spacing: 0

        LoginSideImage {
            objectName: "loginSideImage"
            visible: root.wide
            Layout.fillHeight: true
            Layout.preferredWidth: root.width / 2
        }

        Flickable {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: Math.max(height, form.implicitHeight + 32)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            LoginForm {
                id: form
                viewModel: root.viewModel
                width: Math.min(Theme.formMaxWidth, flick.width - 32)
                x: (flick.width - width) / 2
                y: Math.max(16, (flick.contentHeight - implicitHeight) / 2)
            }
        }
    }
}
