import QtQuick
import QtQuick.Controls
import Tolvic.Components

// A location enlarged: a 900 × 600 map (smaller in a smaller window) that can be moved, zoomed
// and turned, starting at the point and zoom 13, with "Close".
AlertDialog {
    id: root

    property real latitude
    property real longitude

    objectName: "locationOverlay"
    header: null
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: LocationMap {
        objectName: "locationOverlayMap"
        implicitWidth: Math.min(900, (root.parent ? root.parent.width : 948) - 48 - root.leftPadding - root.rightPadding)
        implicitHeight: Math.min(600, (root.parent ? root.parent.height : 760) - 48 - root.topPadding - root.bottomPadding - 80)
        latitude: root.latitude
        longitude: root.longitude
        zoom: 13
        interactive: true
        radius: 12
    }

    actions: [
        TextButton {
            text: "Close"
            onClicked: root.close()
        }
    ]
}
