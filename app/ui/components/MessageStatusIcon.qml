import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvic.Components

// The delivery status of the user's own message: 0 loading, 1 failed, 2 sent, 3 read.
Item {
    id: root

    property int status: 0

    implicitWidth: 14
    implicitHeight: 14
    Accessible.role: Accessible.StaticText
    Accessible.name: ["Sending", "Not sent", "Sent", "Read"][Math.max(0, Math.min(3, root.status))]

    BusyIndicator {
        visible: root.status === 0
        running: visible
        anchors.centerIn: parent
        width: 12
        height: 12
        padding: 0
        Material.accent: Theme.withAlpha(Theme.colors.textOnSurface, 0.6)
        Accessible.ignored: true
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
