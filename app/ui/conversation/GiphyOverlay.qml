import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.Media

// A GIF enlarged: fitted into the window less 24 on every side, with "Close".
AlertDialog {
    id: root

    property url url

    objectName: "giphyOverlay"
    header: null
    width: parent ? parent.width - 48 : 400
    height: parent ? parent.height - 48 : 400
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // The icon reads the GIF's status by id, so the content is made with the dialog.
    contentItem: Item { // qmllint disable deferred-property-id
        Accessible.role: Accessible.Graphic
        Accessible.name: "GIF"

        GifView {
            id: gif
            anchors.fill: parent
            source: root.url
            fillMode: GifView.Contain
        }
        Icon {
            anchors.centerIn: parent
            visible: gif.status === GifView.Error || String(root.url) === ""
            glyph: Icons.brokenImage
            size: 32
            opacity: 0.7
        }
    }

    actions: [
        TextButton {
            text: "Close"
            onClicked: root.close()
        }
    ]
}
