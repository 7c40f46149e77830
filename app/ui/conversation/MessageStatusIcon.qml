import QtQuick
import Tolvic.Components

// The delivery status of the user's own message: 0 loading, 1 failed, 2 sent, 3 read.
Item {
    id: root

    property int status: 0

    implicitWidth: 14
    implicitHeight: 14
    Accessible.role: Accessible.StaticText
    Accessible.name: ["Sending", "Not sent", "Sent", "Read"][Math.max(0, Math.min(3, root.status))]

    // A still ring, not a turning one: a screen full of waiting messages (no network) then costs
    // what an idle screen costs instead of redrawing the window at every frame. Made only while
    // the message is sending: a canvas in every sent message would be held for nothing.
    Loader {
        anchors.centerIn: parent
        active: root.status === 0
        sourceComponent: Canvas {
            id: ring
            objectName: "sendingRing"
            width: 12
            height: 12
            readonly property color ringColor: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
            onRingColorChanged: requestPaint()
            Accessible.ignored: true
            onPaint: {
                const context = getContext("2d")
                context.reset()
                context.lineWidth = 1.6
                context.lineCap = "round"
                context.strokeStyle = ring.ringColor
                context.beginPath()
                context.arc(6, 6, 5.2, -Math.PI / 2, Math.PI, false)
                context.stroke()
            }
        }
    }

    Icon {
        visible: root.status !== 0
        anchors.centerIn: parent
        size: 14
        glyph: root.status === 1 ? Icons.errorOutline : root.status === 3 ? Icons.doneAll : Icons.check
        color: root.status === 1 ? Theme.colors.error
             : root.status === 3 ? Theme.colors.primary
             : Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
    }
}
