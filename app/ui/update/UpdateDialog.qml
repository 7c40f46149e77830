import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Update

// "Update Available": the installed and the latest version, and "Dismiss". A click outside or
// Escape closes it without dismissing the version.
AlertDialog {
    id: root

    property UpdateViewModel viewModel
    readonly property bool offered: viewModel !== null && viewModel.state.hasUpdateInfo && !viewModel.state.isForced

    width: 400
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: qsTr("Update Available")

    contentItem: ColumnLayout {
        spacing: 8
        visible: root.offered

        PlainLabel {
            Layout.fillWidth: true
            text: qsTr("A newer version of the app is available. Please update from the app store.")
            color: Theme.colors.textOnSurfaceVariant
        }
        PlainLabel {
            objectName: "currentVersion"
            Layout.fillWidth: true
            text: qsTr("Current version: ") + (root.viewModel ? root.viewModel.state.currentVersion : "")
            color: Theme.colors.textOnSurfaceVariant
        }
        PlainLabel {
            objectName: "latestVersion"
            Layout.fillWidth: true
            text: qsTr("Latest available: ") + (root.viewModel ? root.viewModel.state.latestVersion : "")
            color: Theme.colors.textOnSurfaceVariant
        }
        PlainLabel {
            objectName: "updateError"
            Layout.fillWidth: true
            visible: root.viewModel !== null && root.viewModel.state.showsError
            text: root.viewModel ? root.viewModel.state.errorMessage : ""
            color: Theme.colors.error
        }
    }

    actions: [
        TextButton {
            objectName: "dismissButton"
            visible: root.offered
            text: qsTr("Dismiss")
            onClicked: {
                root.viewModel.dismiss()
                root.close()
            }
        }
    ]
}
