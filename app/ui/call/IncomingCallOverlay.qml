import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Call
import Tolvic.Components

// A call that rings, calls or is busy, drawn over every screen: who it is with, what happens and
// the buttons that answer it. It has no state of its own: it follows the call view model.
FocusScope {
    id: root

    property CallViewModel viewModel: null

    readonly property var callState: viewModel ? viewModel.state : null
    readonly property string phase: callState && callState.hasSession ? callState.phaseName : ""
    readonly property bool shown: phase === "incoming" || phase === "outgoing" || phase === "busy"
    readonly property bool videoCall: callState ? callState.isVideoCall : false
    readonly property string shownName: {
        const name = callState ? callState.peerName.trim() : ""
        return name !== "" ? name : "Unknown caller"
    }
    readonly property string statusText: {
        switch (phase) {
        case "incoming":
            return videoCall ? "Incoming video call" : "Incoming voice call"
        case "outgoing":
            return "Ringing"
        case "busy":
            return "User is busy"
        }
        return ""
    }

    // The red of the refusing buttons: the light scheme's error colour in both themes. The dark
    // scheme's error colour is a light pink on which the white icon would hardly show (1.7:1).
    readonly property color refuseColor: Theme.palette.light.error
    // The green of Accept.
    readonly property color acceptColor: "#34A853"

    readonly property string callEndGlyph: "\ue0b1"
    readonly property string callGlyph: "\ue0b0"
    readonly property string videocamGlyph: "\ue04b"

    visible: shown
    enabled: shown
    focus: shown
    objectName: "incomingCallOverlay"

    // A round filled button with a white icon and its label below.
    component CallButton: ColumnLayout {
        id: button
        property string label
        property string glyph
        property color fill
        signal activated()
        spacing: 8

        RoundButton {
            id: circle
            objectName: "callButton" + button.label
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 64
            implicitHeight: 64
            padding: 0
            // The style's insets would draw the circle 52 wide inside the 64 and widen the gap.
            topInset: 0
            bottomInset: 0
            leftInset: 0
            rightInset: 0
            Accessible.name: button.label
            onClicked: button.activated()
            background: Rectangle {
                objectName: "callButtonCircle"
                radius: 32
                color: circle.down ? Qt.darker(button.fill, 1.2) : button.fill
                border.width: circle.visualFocus ? 2 : 0
                border.color: "white"
            }
            contentItem: Icon {
                glyph: button.glyph
                size: 28
                color: "white"
            }
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: button.label
            textFormat: Text.PlainText
            font.family: Theme.fontFamily
            font.pixelSize: Theme.typography.bodySmall
            color: Qt.rgba(1, 1, 1, 0.7)
            Accessible.ignored: true
        }
    }

    // The barrier: every click, wheel and hover stops here; clicking it dismisses nothing.
    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.8)
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            preventStealing: true
            onWheel: wheel => wheel.accepted = true
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(420, root.width - 32)
        spacing: 16

        UserAvatar {
            Layout.alignment: Qt.AlignHCenter
            userId: root.callState ? root.callState.peerUserId : ""
            profilePictureId: root.callState ? root.callState.peerAvatarId : ""
            radiusValue: 52
            placeholderColor: Theme.colors.primaryContainer
            placeholderIconSize: 48
            placeholderIconColor: Theme.colors.textOnPrimaryContainer
        }

        PlainLabel {
            objectName: "callPeerName"
            Layout.fillWidth: true
            text: Emoji.label(root.shownName)
            color: "white"
            font.pixelSize: Theme.typography.titleLarge
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            maximumLineCount: 2
            elide: Text.ElideRight
        }

        PlainLabel {
            objectName: "callStatus"
            Layout.fillWidth: true
            text: root.statusText
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: Theme.typography.bodyLarge
            horizontalAlignment: Text.AlignHCenter
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            spacing: 48

            CallButton {
                visible: root.phase === "incoming"
                label: "Decline"
                glyph: root.callEndGlyph
                fill: root.refuseColor
                onActivated: root.viewModel.declineIncomingCall()
            }
            CallButton {
                visible: root.phase === "incoming"
                label: "Accept"
                glyph: root.videoCall ? root.videocamGlyph : root.callGlyph
                fill: root.acceptColor
                onActivated: root.viewModel.acceptIncomingCall()
            }
            CallButton {
                visible: root.phase === "outgoing"
                label: "Cancel"
                glyph: root.callEndGlyph
                fill: root.refuseColor
                onActivated: root.viewModel.endCall()
            }
            CallButton {
                visible: root.phase === "busy"
                label: "Close"
                glyph: root.callEndGlyph
                fill: root.refuseColor
                onActivated: root.viewModel.endCall()
            }
        }
    }
}
