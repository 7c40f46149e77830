import QtQuick
import QtQuick.Controls
import Tolvic.Components

// "Remove member": asks before a member is removed; a click outside answers no.
Dialog {
    id: root

    property string userId
    property string fullName

    signal confirmed(string userId)

    title: "Remove member"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(400, Overlay.overlay ? Overlay.overlay.width - 32 : 400)
    Overlay.modal: Rectangle { color: Theme.withAlpha(Theme.colors.scrim, 0.32) }

    onClosed: root.destroy()

    background: Rectangle {
        color: Theme.colors.surfaceContainerHigh
        radius: 28
    }

    header: PlainLabel {
        leftPadding: 24
        topPadding: 24
        text: root.title
        wrapMode: Text.NoWrap
        font.pixelSize: Theme.typography.titleLarge
    }

    contentItem: PlainLabel {
        text: "Remove " + root.fullName + " from this group?"
    }

    footer: DialogButtonBox {
        background: null
        Button {
            objectName: "removeCancelButton"
            text: "Cancel"
            flat: true
            font.capitalization: Font.MixedCase
            Accessible.name: text
            onClicked: root.close()
        }
        Button {
            objectName: "removeConfirmButton"
            text: "Remove"
            flat: true
            font.capitalization: Font.MixedCase
            Accessible.name: text
            onClicked: {
                root.confirmed(root.userId)
                root.close()
            }
        }
    }
}
