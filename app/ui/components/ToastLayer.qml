import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// The toasts of a ToastHost at the top right of the window, newest last, each with a close button.
Item {
    id: root

    required property ToastHost host
    // How long a toast stays when not closed.
    property int autoCloseMs: 5000

    Column {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 8
        width: Math.min(360, root.width - 32)

        Repeater {
            model: root.host

            delegate: Rectangle {
                id: toast

                required property string title
                required property string message
                required property int kind
                required property int toastId
                readonly property bool success: kind === ToastHost.Success

                objectName: "toast"
                width: parent.width
                height: row.implicitHeight + 24
                radius: Theme.shapes.medium
                color: success ? Theme.colors.primaryContainer : Theme.colors.surfaceContainer
                border.width: 1
                border.color: success ? "#32BC32" : "#FF3A30"
                Accessible.role: Accessible.AlertMessage
                Accessible.name: title + ": " + message

                Timer {
                    interval: root.autoCloseMs
                    running: true
                    onTriggered: root.host.dismiss(toast.toastId)
                }

                RowLayout {
                    id: row
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 12

                    Icon {
                        Layout.alignment: Qt.AlignTop
                        glyph: toast.success ? Icons.checkCircle : Icons.error
                        color: toast.success ? "#32BC32" : "#FF3A30"
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        PlainLabel {
                            Layout.fillWidth: true
                            text: toast.title
                            font.bold: true
                            color: toast.success ? Theme.colors.textOnPrimaryContainer : Theme.colors.textOnSurface
                        }
                        PlainLabel {
                            objectName: "toastMessage"
                            Layout.fillWidth: true
                            text: toast.message
                            color: toast.success ? Theme.colors.textOnPrimaryContainer : Theme.colors.textOnSurface
                        }
                    }

                    ToolButton {
                        Layout.alignment: Qt.AlignTop
                        contentItem: Icon { glyph: Icons.close; size: 18 }
                        Accessible.name: qsTr("Close")
                        onClicked: root.host.dismiss(toast.toastId)
                    }
                }
            }
        }
    }
}
