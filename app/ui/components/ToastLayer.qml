pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// The toasts of a ToastHost, newest lowest, centred at the bottom of the window (so never over a
// top bar's title) and `bottomInset` above its edge (a page's navigation bar stays free). Each
// has the kind's icon, title, text and a close button, on the inverse surface.
// They stand on the window's popup layer above the dialogs, so that a dialog's own toasts are
// read while it is open: in a popup of their own, shown while there are toasts, that takes no
// focus and closes on no click; a click on a toast stays with it, a click beside the toasts
// reaches what lies there.
Item {
    id: root

    required property ToastHost host
    property real bottomInset: 0
    // Above the dialogs (z 0), below a screen that covers the whole window.
    property real layerZ: 1000

    Popup {
        objectName: "toasts"
        parent: Overlay.overlay
        z: root.layerZ
        visible: root.host.count > 0
        modal: false
        dim: false
        focus: false
        closePolicy: Popup.NoAutoClose
        padding: 0
        background: null
        enter: null
        exit: null
        width: Math.min(560, root.width - 32)
        x: root.x + (root.width - width) / 2
        y: root.y + root.height - height - 16 - root.bottomInset

        // The popup is as high as its one child: the toasts.
        Column {
            objectName: "toastLayer"
            width: parent.width
            spacing: 8

            Repeater {
                model: root.host

                delegate: Item {
                    id: toast

                    required property string title
                    required property string message
                    required property int kind
                    required property int toastId
                    readonly property bool success: kind === ToastHost.Success

                    objectName: "toast"
                    width: parent.width
                    height: row.implicitHeight + 24
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: title + ": " + message

                    // Elevation: two soft layers below the card.
                    Rectangle {
                        anchors.fill: card
                        anchors.topMargin: 3
                        anchors.bottomMargin: -3
                        radius: card.radius + 1
                        color: Theme.withAlpha(Theme.colors.shadow, 0.12)
                    }
                    Rectangle {
                        anchors.fill: card
                        anchors.topMargin: 1
                        anchors.bottomMargin: -1
                        radius: card.radius
                        color: Theme.withAlpha(Theme.colors.shadow, 0.20)
                    }

                    Rectangle {
                        id: card
                        objectName: "toastCard"
                        anchors.fill: parent
                        radius: Theme.shapes.extraSmall
                        color: Theme.colors.inverseSurface
                    }

                    RowLayout {
                        id: row
                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 8
                        anchors.topMargin: 12
                        anchors.bottomMargin: 12
                        spacing: 12

                        Icon {
                            objectName: "toastIcon"
                            Layout.alignment: Qt.AlignTop
                            glyph: toast.success ? Icons.checkCircle : Icons.error
                            color: toast.success ? Theme.colors.inversePrimary : Theme.inverseColors.error
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            spacing: 2
                            PlainLabel {
                                Layout.fillWidth: true
                                text: toast.title
                                font.pixelSize: Theme.typography.bodyMedium
                                font.bold: true
                                color: Theme.colors.inverseTextOnSurface
                            }
                            PlainLabel {
                                objectName: "toastMessage"
                                Layout.fillWidth: true
                                text: toast.message
                                font.pixelSize: Theme.typography.bodyMedium
                                color: Theme.colors.inverseTextOnSurface
                            }
                        }

                        IconButton {
                            objectName: "toastClose"
                            Layout.alignment: Qt.AlignTop
                            glyph: Icons.close
                            iconSize: 20
                            iconColor: Theme.colors.inverseTextOnSurface
                            ringColor: Theme.inverseColors.secondary
                            Accessible.name: qsTr("Close")
                            onClicked: root.host.dismiss(toast.toastId)
                        }
                    }
                }
            }
        }
    }
}
