import QtQuick
import QtQuick.Controls
import Tolvic.Components

// A round 40 x 40 button showing one glyph of `Icons`; give it an Accessible.name. Enter, Return
// and Space activate it; keyboard focus shows the FocusRing (`ringColor` on unusual backgrounds).
// `toolTip` shows while the pointer rests on it, not once it is pressed (see ToolTipGate);
// `toolTipHeld` keeps it away while what the button opened is shown.
AbstractButton {
    id: control

    property string glyph
    property real iconSize: 24
    property color iconColor: Theme.colors.textOnSurfaceVariant
    property color ringColor: Theme.colors.secondary
    property string toolTip
    property alias toolTipHeld: toolTipGate.held

    implicitWidth: 40
    implicitHeight: 40
    padding: 0
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    ToolTip.text: toolTip
    ToolTip.visible: toolTip.length > 0 && toolTipGate.shown

    ToolTipGate {
        id: toolTipGate
        button: control
    }

    function activateFromKey(event) {
        event.accepted = true
        if (control.enabled)
            control.clicked()
    }
    Keys.onReturnPressed: event => activateFromKey(event)
    Keys.onEnterPressed: event => activateFromKey(event)

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            glyph: control.glyph
            size: control.iconSize
            color: control.enabled ? control.iconColor : Theme.withAlpha(control.iconColor, Theme.disabledContentOpacity)
        }
    }

    background: Item {
        implicitWidth: 40
        implicitHeight: 40

        // Hover and press: a thin layer of the icon's colour.
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: control.iconColor
            opacity: !control.enabled ? 0 : control.pressed ? Theme.pressedOpacity : control.hovered ? Theme.hoverOpacity : 0
        }

        FocusRing {
            shown: control.visualFocus
            ringColor: control.ringColor
            cornerRadius: parent.width / 2
        }
    }
}
