import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tolvic.Components
import Tolvic.Media

// A video at full size: fitted inside and centred on black, with play and pause, a seek bar, the
// volume and full screen. It starts at once; starting pauses the voice note and other videos.
Rectangle {
    id: root

    property string path
    readonly property alias player: video
    property bool fullScreen: false

    color: "black"

    readonly property string glyphPlay: "\ue037"
    readonly property string glyphVolumeUp: "\ue050"
    readonly property string glyphVolumeOff: "\ue04f"
    readonly property string glyphFullscreen: "\ue5d0"
    readonly property string glyphFullscreenExit: "\ue5d1"

    // "mm:ss", whole minutes with at least two digits.
    function clock(milliseconds) {
        const seconds = Math.max(0, Math.floor(milliseconds / 1000))
        const minutes = Math.floor(seconds / 60)
        return (minutes < 10 ? "0" : "") + minutes + ":" + (seconds % 60 < 10 ? "0" : "") + seconds % 60
    }

    MpvVideoItem {
        id: video
        objectName: "videoOutput"
        anchors.fill: parent
        anchors.bottomMargin: controls.height
        source: root.path
    }

    PlainLabel {
        anchors.centerIn: video
        visible: video.error.length > 0
        text: video.error
        color: "white"
        wrapMode: Text.NoWrap
    }

    Row {
        id: controls
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        height: 48
        spacing: 8
        leftPadding: 8
        rightPadding: 8

        IconButton {
            objectName: "videoPlayButton"
            anchors.verticalCenter: parent.verticalCenter
            glyph: video.playing ? Icons.pause : root.glyphPlay
            iconColor: "white"
            Accessible.name: video.playing ? "Pause" : "Play"
            onClicked: video.togglePlaying()
        }

        Slider {
            id: seekBar
            objectName: "videoSeekBar"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(40, controls.width - 8 * 2 - 40 * 3 - volumeSlider.width - timeLabel.width - 8 * 5)
            from: 0
            to: Math.max(1, video.duration)
            value: video.position
            enabled: video.loaded && video.duration > 0
            Accessible.name: "Video position"
            onMoved: video.seek(value)
        }

        PlainLabel {
            id: timeLabel
            anchors.verticalCenter: parent.verticalCenter
            text: root.clock(video.position) + " / " + root.clock(video.duration)
            wrapMode: Text.NoWrap
            color: "white"
            font.pixelSize: Theme.typography.labelSmall
        }

        IconButton {
            objectName: "videoMuteButton"
            anchors.verticalCenter: parent.verticalCenter
            property real volumeBefore: 100
            glyph: video.volume > 0 ? root.glyphVolumeUp : root.glyphVolumeOff
            iconColor: "white"
            Accessible.name: video.volume > 0 ? "Mute" : "Unmute"
            onClicked: {
                if (video.volume > 0) {
                    volumeBefore = video.volume
                    video.volume = 0
                } else {
                    video.volume = volumeBefore
                }
            }
        }

        Slider {
            id: volumeSlider
            objectName: "videoVolume"
            anchors.verticalCenter: parent.verticalCenter
            width: 96
            from: 0
            to: 100
            value: video.volume
            Accessible.name: "Volume"
            onMoved: video.volume = value
        }

        IconButton {
            objectName: "videoFullScreenButton"
            anchors.verticalCenter: parent.verticalCenter
            glyph: root.fullScreen ? root.glyphFullscreenExit : root.glyphFullscreen
            iconColor: "white"
            Accessible.name: root.fullScreen ? "Exit full screen" : "Full screen"
            onClicked: {
                const window = root.Window.window
                if (!window)
                    return
                root.fullScreen = !root.fullScreen
                if (root.fullScreen)
                    window.showFullScreen()
                else
                    window.showNormal()
            }
        }
    }

    Component.onDestruction: {
        if (fullScreen && root.Window.window)
            root.Window.window.showNormal()
    }
}
