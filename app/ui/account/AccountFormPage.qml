import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Account
import Tolvic.Components

// The common frame of the password reset steps: a top bar with the title and the back arrow,
// then a column at most 400 wide, inset 16, centred and scrollable, with a bold heading. The
// children go below the heading; `firstField` (an OutlinedTextField) gets the keyboard focus
// when the page opens and whenever it shows again (Back from a later step).
Page {
    id: root

    property string barTitle
    property string heading
    property OutlinedTextField firstField: null
    // A request of the page runs: focus returns afterwards to where it was.
    property bool busy: false
    default property alias content: column.data

    signal backRequested()

    background: Rectangle { color: Theme.colors.surface }
    header: TopBar {
        title: root.barTitle
        onBackClicked: root.backRequested()
    }

    Keys.onEscapePressed: root.backRequested()

    function focusFirstField() {
        if (root.firstField !== null)
            root.firstField.forceFieldFocus()
    }
    StackView.onActivated: focusFirstField()
    BusyFocusKeeper {
        busy: root.busy
        onLost: root.focusFirstField()
    }
    Component.onCompleted: focusFirstField()

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 32)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(Theme.formMaxWidth, flick.width - 32)
            x: (flick.width - width) / 2
            y: Math.max(16, (flick.contentHeight - implicitHeight) / 2)
            spacing: 16

            PlainLabel {
                Layout.fillWidth: true
                text: root.heading
                font.pixelSize: Theme.typography.titleMedium
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.Heading
            }
        }
    }
}
