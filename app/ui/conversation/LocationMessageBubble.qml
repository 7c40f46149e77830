import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation
import Tolvic.Location

// A location message: a fixed map of the point in a 200 × 200 box (less in a narrow pane) with
// "Tap to expand"; a tap opens the map to move and zoom. Without its row, or with a point that is
// none, "Location message unavailable".
MessageBubble {
    id: bubble

    readonly property alias viewModel: location

    onExpired: {
        if (!location.isValid)
            location.onExpired()
    }

    LocationMessageViewModel {
        id: location
        messageId: bubble.message.id
    }

    BubbleNote {
        objectName: "locationUnavailable"
        maximumWidth: bubble.contentWidthLimit
        visible: !location.isValid
        text: "Location message unavailable"
    }

    Item {
        objectName: "locationBox"
        visible: location.isValid
        // 200 square, smaller in a narrower bubble.
        width: visible ? Math.min(200, bubble.contentWidthLimit) : 0
        height: width

        Loader {
            anchors.fill: parent
            active: location.isValid
            // Qt 6.4's Loader refuses bound components, so this file is not bound: what follows reaches
            // the file's ids through its context, which qmllint cannot follow.
            // qmllint disable unqualified
            sourceComponent: LocationMap {
                latitude: location.latitude
                longitude: location.longitude
                zoom: 13
                interactive: false
                radius: 12
            }
            // qmllint enable unqualified
        }

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 8
            height: label.implicitHeight + 12
            radius: 16
            color: Qt.rgba(0, 0, 0, 0.65)
            // Its words wrap in a narrow box.
            RowLayout {
                id: label
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 12)
                spacing: 6
                Icon {
                    glyph: Icons.openInFull
                    size: 14
                    color: "white"
                }
                PlainLabel {
                    text: "Tap to expand"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                    color: "white"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                }
            }
        }

        // The whole box takes the tap.
        MouseArea {
            objectName: "locationTapArea"
            anchors.fill: parent
            Accessible.role: Accessible.Button
            Accessible.name: "Tap to expand"
            onClicked: {
                const dialog = overlayComponent.createObject(Overlay.overlay,
                                                             {latitude: location.latitude, longitude: location.longitude})
                if (dialog)
                    dialog.open()
            }
        }
    }

    Component {
        id: overlayComponent
        LocationOverlay {
            onClosed: destroy()
        }
    }
}
