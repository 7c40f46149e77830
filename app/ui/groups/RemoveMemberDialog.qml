import QtQuick
import QtQuick.Controls
import Tolvic.Components

// "Remove member": asks before a member is removed; a click outside answers no.
AlertDialog {
    id: root

    property string userId
    property string fullName

    signal confirmed(string userId)

    title: "Remove member"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(400, Overlay.overlay ? Overlay.overlay.width - 32 : 400)

    onClosed: root.destroy()

    PlainLabel {
        width: parent ? parent.width : implicitWidth
        text: Emoji.label("Remove " + root.fullName + " from this group?")
    }

    actions: [
        TextButton {
            objectName: "removeCancelButton"
            text: "Cancel"
            onClicked: root.close()
        },
        TextButton {
            objectName: "removeConfirmButton"
            text: "Remove"
            onClicked: {
                root.confirmed(root.userId)
                root.close()
            }
        }
    ]
}
