import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Messages

// The face-enrolment gate over the whole messages screen: while the check runs or the user has
// to enrol, a barrier that takes every pointer event and a card with the checking, instructions
// or capture view; then the success dialog. The screen below keeps working.
Item {
    id: root

    property ConversationsViewModel viewModel: null
    readonly property bool shown: viewModel !== null && viewModel.faceGateShown

    visible: shown

    // The barrier: black at 60 %, swallowing pointer events, never dismissed.
    Rectangle {
        objectName: "faceEnrollmentBarrier"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.6)
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            preventStealing: true
            onWheel: wheel => wheel.accepted = true
        }
    }

    Rectangle {
        id: card
        objectName: "faceEnrollmentCard"
        anchors.centerIn: parent
        width: Math.min(560, root.width - 32)
        height: Math.min(content.implicitHeight + 48, root.height - 32)
        radius: Theme.shapes.extraLarge
        color: Theme.colors.surface
        clip: true

        Flickable {
            anchors.fill: parent
            anchors.margins: 24
            contentHeight: content.implicitHeight
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: content
                width: parent.width
                spacing: 12

                // Checking view.
                ColumnLayout {
                    objectName: "faceEnrollmentChecking"
                    visible: root.viewModel !== null && root.viewModel.isCheckingFaceEnrollment
                    Layout.fillWidth: true
                    spacing: 16
                    BusyIndicator {
                        Layout.alignment: Qt.AlignHCenter
                        running: parent.visible
                    }
                    PlainLabel {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Checking face enrollment..."
                    }
                }

                PlainLabel {
                    objectName: "faceEnrollmentTitle"
                    visible: root.viewModel !== null && !root.viewModel.isCheckingFaceEnrollment
                    Layout.fillWidth: true
                    text: "Face Enrollment Required"
                    font.pixelSize: Theme.typography.titleLarge
                    color: Theme.colors.textOnSurface
                    Accessible.role: Accessible.Heading
                }

                // Instructions view.
                ColumnLayout {
                    objectName: "faceEnrollmentInstructions"
                    visible: root.viewModel !== null && root.viewModel.showsFaceEnrollmentInstructions
                    Layout.fillWidth: true
                    spacing: 8
                    PlainLabel { Layout.fillWidth: true; text: "To continue using Messages, enroll your face first." }
                    PlainLabel { Layout.fillWidth: true; text: "Please keep these in mind:" }
                    PlainLabel { Layout.fillWidth: true; text: "1. Ensure your face is clearly visible." }
                    PlainLabel { Layout.fillWidth: true; text: "2. Keep only one face in the camera view." }
                    PlainLabel { Layout.fillWidth: true; text: "3. Stay centered and avoid sudden movement." }
                    FilledButton {
                        objectName: "faceEnrollmentOk"
                        Layout.alignment: Qt.AlignRight
                        text: "OK"
                        onClicked: root.viewModel.acceptFaceEnrollmentInstructions()
                    }
                }

                // Capture view.
                ColumnLayout {
                    objectName: "faceEnrollmentCapture"
                    visible: root.viewModel !== null && root.viewModel.showsFaceEnrollmentCapture
                    Layout.fillWidth: true
                    spacing: 8
                    PlainLabel {
                        objectName: "faceEnrollmentStep"
                        Layout.fillWidth: true
                        text: root.viewModel ? root.viewModel.faceEnrollmentStepText : ""
                    }
                    ProgressBar {
                        objectName: "faceEnrollmentProgress"
                        Layout.fillWidth: true
                        value: root.viewModel ? root.viewModel.faceEnrollmentProgress : 0
                    }
                    PlainLabel {
                        objectName: "faceEnrollmentCount"
                        Layout.fillWidth: true
                        text: root.viewModel ? root.viewModel.faceEnrollmentCountText : ""
                        font.pixelSize: Theme.typography.bodySmall
                        color: Theme.colors.textOnSurfaceVariant
                    }
                    // The camera: its picture, its state line and, after a failure, a retry.
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 260
                        radius: Theme.shapes.medium
                        color: Theme.colors.surfaceContainerHigh
                        clip: true
                        CameraPreview {
                            id: preview
                            objectName: "faceEnrollmentPreview"
                            anchors.fill: parent
                            // A picture: a C++ value type the QML tools do not describe.
                            Binding on image { // qmllint disable property
                                when: root.viewModel !== null
                                value: root.viewModel ? root.viewModel.faceEnrollmentPreview : preview.image // qmllint disable type
                            }
                            Accessible.role: Accessible.Graphic
                            Accessible.name: "Camera preview"
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            running: visible
                            visible: root.viewModel !== null && root.viewModel.faceEnrollmentCameraText === ""
                        }
                        ColumnLayout {
                            anchors.bottom: parent.bottom
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.bottomMargin: 8
                            width: parent.width - 16
                            PlainLabel {
                                objectName: "faceEnrollmentCameraText"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: root.viewModel ? root.viewModel.faceEnrollmentCameraText : ""
                                font.pixelSize: Theme.typography.bodySmall
                                color: Theme.colors.textOnSurface
                            }
                            TextButton {
                                Layout.alignment: Qt.AlignHCenter
                                visible: root.viewModel !== null && root.viewModel.faceEnrollmentCameraFailed
                                text: "Retry camera access"
                                onClicked: root.viewModel.restartFaceEnrollmentCamera()
                            }
                        }
                    }
                    PlainLabel {
                        objectName: "faceEnrollmentError"
                        Layout.fillWidth: true
                        text: root.viewModel ? root.viewModel.faceEnrollmentErrorText : ""
                        font.pixelSize: Theme.typography.bodySmall
                        color: Theme.colors.error
                    }
                }
            }
        }
    }

    AlertDialog {
        id: successDialog
        objectName: "faceEnrollmentSuccess"
        title: "Face enrolled"
        closePolicy: Popup.NoAutoClose
        Overlay.modal: Rectangle {
            color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
            Accessible.role: Accessible.StaticText
            Accessible.name: "Face enrollment success"
        }
        PlainLabel { text: "Face enrollment is complete. You can now use messages." }
        actions: [
            FilledButton { text: "Continue"; onClicked: successDialog.close() }
        ]
        onClosed: {
            if (root.viewModel)
                root.viewModel.faceEnrollmentSuccessDialogClosed()
        }
    }

    Connections {
        target: root.viewModel
        function onStateChanged() {
            if (root.viewModel.shouldShowFaceEnrollmentSuccess && !successDialog.visible)
                successDialog.open()
        }
    }
}
