import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components

// A modal dialog: the scrim darkens the window behind it, the card uses the surface-container-high
// colour with 28-pixel corners, `title` on top, the children as its content and `actions`
// (TextButtons) at the bottom right. Keyboard focus returns to where it was when it closes.
Dialog {
    id: root

    property alias actions: actionRow.data
    property Item _focusBefore: null

    modal: true
    focus: true
    padding: 24
    topPadding: 16
    bottomPadding: 0
    anchors.centerIn: Overlay.overlay

    Overlay.modal: Rectangle {
        objectName: "dialogScrim"
        color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
    }

    background: Rectangle {
        objectName: "dialogSurface"
        radius: Theme.shapes.extraLarge
        color: Theme.colors.surfaceContainerHigh
    }

    header: PlainLabel {
        topPadding: 24
        leftPadding: 24
        rightPadding: 24
        text: root.title
        font.pixelSize: Theme.typography.headlineSmall
        color: Theme.colors.textOnSurface
        Accessible.role: Accessible.Heading
    }

    footer: Item {
        implicitHeight: actionRow.implicitHeight + 24 + 20
        implicitWidth: actionRow.implicitWidth + 48

        RowLayout {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 20
            spacing: 8
        }
    }

    onAboutToShow: _focusBefore = root.parent && root.parent.Window.window ? root.parent.Window.window.activeFocusItem : null
    onClosed: {
        if (_focusBefore !== null && _focusBefore.visible)
            _focusBefore.forceActiveFocus()
        _focusBefore = null
    }
}
