import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Tolvic.Components

// A composer toggle drawn from its image asset: in the primary colour while its feature is on,
// in the icon colour while it is off. `label` is its tooltip and accessible name.
IconButton {
    id: root

    property string source
    property bool on: false
    property string label

    glyph: ""
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: on
    toolTip: label
    ToolTip.delay: 500

    // The asset's shape filled with `color`.
    ColorImage {
        objectName: "indicatorIcon"
        anchors.centerIn: parent
        width: 24
        height: 24
        sourceSize.width: 24
        sourceSize.height: 24
        source: "qrc:/qt/qml/Tolvic/Conversation/" + root.source
        color: !root.enabled ? Theme.withAlpha(Theme.colors.textOnSurfaceVariant, Theme.disabledContentOpacity)
             : root.on ? Theme.colors.primary : Theme.colors.textOnSurfaceVariant
    }
}
