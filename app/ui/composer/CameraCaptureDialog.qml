import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Composer

// "Take a photo": the camera opens while the dialog is open and shows its live picture; "Capture"
// (enabled once the camera is ready and nothing failed) stores one still picture and closes the dialog with it
// (`photoTaken`); "Cancel" closes it without one.
AlertDialog {
    id: root

    signal photoTaken(var attachment)

    objectName: "cameraCaptureDialog"
    title: "Take a photo"

    readonly property CameraCaptureViewModel camera: cameraLoader.item as CameraCaptureViewModel

    // The camera is reached by id from outside the content.
    contentItem: Item { // qmllint disable deferred-property-id
        implicitWidth: 420
        implicitHeight: 320

        // The camera lives only while the dialog is open.
        Loader {
            id: cameraLoader
            active: root.opened || root.visible
            sourceComponent: Component {
                CameraCaptureViewModel {
                    onCaptured: attachment => {
                        root.photoTaken(attachment)
                        root.close()
                    }
                }
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Theme.colors.surfaceContainerHighest
            clip: true

            // The camera's live picture, once it comes.
            CameraPreview {
                id: livePicture
                objectName: "cameraPreview"
                anchors.fill: parent
                visible: hasImage
                // A picture: a C++ value type the QML tools do not describe.
                Binding on image { // qmllint disable property
                    when: root.camera !== null
                    value: root.camera ? root.camera.preview : livePicture.image // qmllint disable type
                }
                Accessible.role: Accessible.Graphic
                Accessible.name: "Camera preview"
            }

            ColumnLayout {
                visible: !livePicture.visible
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 12

                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.camera !== null && root.camera.isInitializing
                    running: visible
                }
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.camera !== null && !root.camera.isInitializing
                    glyph: root.camera !== null && root.camera.cameraError.length > 0 ? Icons.errorOutline : Icons.photoCamera
                    size: 48
                    color: Theme.colors.textOnSurfaceVariant
                }
                PlainLabel {
                    objectName: "cameraStatus"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: root.camera === null ? ""
                        : root.camera.cameraError.length > 0 ? root.camera.cameraError
                        : root.camera.isInitializing ? "Starting camera..."
                        : root.camera.isCameraReady ? "Camera ready" : "Camera not available"
                    color: Theme.colors.textOnSurfaceVariant
                }
            }
        }
    }

    actions: [
        TextButton {
            objectName: "cameraCancel"
            text: "Cancel"
            enabled: root.camera === null || !root.camera.isCapturing
            onClicked: root.close()
        },
        FilledButton {
            objectName: "cameraCapture"
            text: root.camera !== null && root.camera.isCapturing ? "Capturing..." : "Capture"
            enabled: root.camera !== null && root.camera.canCapture
            onClicked: root.camera.capture()
        }
    ]
}
