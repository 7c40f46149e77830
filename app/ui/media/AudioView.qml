import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.Media

// An inline audio row for one local file: play/pause, a seek slider and "position / duration".
// Only the row whose file the one voice-note player holds shows progress.
Item {
    id: root

    property string path
    readonly property alias viewModel: audio

    implicitWidth: 320
    implicitHeight: 40

    AudioViewModel {
        id: audio
        path: root.path
    }

    Row {
        anchors.fill: parent
        spacing: 0

        IconButton {
            id: playButton
            objectName: "audioPlayButton"
            anchors.verticalCenter: parent.verticalCenter
            glyph: audio.showsPause ? Icons.pauseCircleFilled : Icons.playCircleFilled
            iconSize: 28
            iconColor: Theme.colors.primary
            Accessible.name: audio.showsPause ? "Pause" : "Play"
            onClicked: audio.toggle()
        }

        Slider {
            id: slider
            objectName: "audioSlider"
            anchors.verticalCenter: parent.verticalCenter
            width: root.width - playButton.width - 8 - timeLabel.width
            from: 0
            to: audio.sliderMaximum
            value: audio.sliderValue
            enabled: audio.sliderEnabled
            live: true
            Accessible.name: "Audio position"
            onMoved: audio.seek(value)

            background: Rectangle {
                x: slider.leftPadding
                y: slider.topPadding + slider.availableHeight / 2 - height / 2
                width: slider.availableWidth
                height: 2
                radius: 1
                color: Theme.withAlpha(Theme.colors.textOnSurface, 0.24)
                Rectangle {
                    width: slider.visualPosition * parent.width
                    height: parent.height
                    radius: 1
                    color: slider.enabled ? Theme.colors.primary : Theme.withAlpha(Theme.colors.textOnSurface, 0.38)
                }
            }
            handle: Rectangle {
                x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                y: slider.topPadding + slider.availableHeight / 2 - height / 2
                width: 12
                height: 12
                radius: 6
                color: slider.enabled ? Theme.colors.primary : Theme.withAlpha(Theme.colors.textOnSurface, 0.38)
                Rectangle {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    radius: 10
                    color: Theme.withAlpha(Theme.colors.primary, 0.12)
                    visible: slider.pressed || slider.visualFocus
                }
            }
        }

        Item {
            width: 8
            height: 1
        }

        PlainLabel {
            id: timeLabel
            objectName: "audioTime"
            anchors.verticalCenter: parent.verticalCenter
            text: audio.timeText
            wrapMode: Text.NoWrap
            font.pixelSize: Theme.typography.labelSmall
            color: Theme.colors.textOnSurfaceVariant
        }
    }
}
