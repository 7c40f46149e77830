import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.Composer

// The voice recorder in place of the composer: Cancel, the recorded time, Pause or Record, Send.
// Recording starts when it is shown; `cancelled` and `sent(path)` tell the pane how it ended.
Rectangle {
    id: root

    readonly property alias viewModel: recorder
    signal cancelled()
    signal sent(string path)

    // The room between the controls: less where the pane is narrow (a two-pane window just over
    // 600 wide), so that they all stay inside.
    readonly property real gap: width >= implicitWidth ? 16 : 4

    implicitWidth: 400
    implicitHeight: 56
    radius: 16
    color: "transparent"
    border.width: 1
    border.color: Theme.colors.primary

    ChatRecorderViewModel {
        id: recorder
        onCancelled: root.cancelled()
        onSent: path => root.sent(path)
    }

    Component.onDestruction: recorder.close()

    Row {
        anchors.fill: parent
        anchors.leftMargin: root.gap / 2
        anchors.rightMargin: root.gap / 2
        spacing: 0

        IconButton {
            objectName: "recorderCancel"
            anchors.verticalCenter: parent.verticalCenter
            glyph: Icons.cancel
            enabled: !recorder.busy
            Accessible.name: "Cancel"
            toolTip: "Cancel"
            onClicked: recorder.cancelRecording()
        }

        Item { width: root.gap; height: 1 }

        PlainLabel {
            objectName: "recorderTime"
            anchors.verticalCenter: parent.verticalCenter
            text: recorder.elapsedText
            wrapMode: Text.NoWrap
            color: Theme.colors.textOnSurface
        }

        Item {
            width: Math.max(0, root.width - root.gap - 40 - root.gap - 40 - root.gap - 40 - x - root.gap)
            height: 1
        }

        IconButton {
            objectName: "recorderRecord"
            anchors.verticalCenter: parent.verticalCenter
            visible: recorder.showsRecord
            enabled: !recorder.busy
            glyph: Icons.fiberManualRecord
            iconColor: Theme.colors.error
            Accessible.name: "Record"
            toolTip: "Record"
            onClicked: recorder.resumeRecording()
        }

        IconButton {
            objectName: "recorderPause"
            anchors.verticalCenter: parent.verticalCenter
            visible: recorder.showsPause
            enabled: !recorder.busy
            glyph: Icons.pause
            Accessible.name: "Pause"
            toolTip: "Pause"
            onClicked: recorder.pauseRecording()
        }

        Item {
            width: root.gap
            height: 1
            visible: recorder.showsRecord || recorder.showsPause
        }

        IconButton {
            objectName: "recorderSend"
            anchors.verticalCenter: parent.verticalCenter
            enabled: recorder.canSend
            glyph: recorder.isFinishing ? "" : Icons.send
            iconColor: Theme.colors.primary
            Accessible.name: "Send"
            toolTip: "Send"
            onClicked: recorder.sendRecording()

            BusyIndicator {
                anchors.centerIn: parent
                width: 18
                height: 18
                padding: 0
                visible: recorder.isFinishing
                running: visible
            }
        }
    }
}
