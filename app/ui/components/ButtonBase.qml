import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvic.Components

// What every button shares; screens use FilledButton, TextButton or OutlinedButton. Enter, Return
// and Space activate a focused button; keyboard focus shows the FocusRing. `busy` shows a progress
// indicator in place of the label (disable the button as well while its action runs). `medium`
// makes a 56-high button with a 16-pixel label (form buttons); otherwise 40 high with 14.
// `toolTip` shows while the pointer rests on it, not once it is pressed (see ToolTipGate).
AbstractButton {
    id: control

    property bool busy: false
    property bool medium: false

    // Set by the variants: the fill, the label's colour and the outline of the enabled button.
    property color containerColor: "transparent"
    property color contentColor: Theme.colors.primary
    property color outlineColor: "transparent"
    property string toolTip

    // A busy button keeps its enabled look: it is working, not unavailable.
    readonly property bool looksEnabled: enabled || busy
    readonly property color shownContentColor: looksEnabled ? contentColor
                                                            : Theme.withAlpha(Theme.colors.textOnSurface, Theme.disabledContentOpacity)

    implicitHeight: medium ? Theme.mediumButtonHeight : Theme.buttonHeight
    implicitWidth: Math.max(implicitHeight + 24, implicitContentWidth + leftPadding + rightPadding)
    leftPadding: 24
    rightPadding: 24
    topPadding: 0
    bottomPadding: 0
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    font.family: Theme.fontFamily
    font.pixelSize: medium ? Theme.typography.buttonLabel : Theme.typography.labelLarge
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: busy ? qsTr("In progress") : ""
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

    // The item is as large as its label, which it needs an id to read.
    contentItem: Item { // qmllint disable deferred-property-id
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight

        Text {
            id: label
            objectName: "buttonLabel"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            visible: !control.busy
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.shownContentColor
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Accessible.ignored: true
        }

        BusyIndicator {
            objectName: "busyIndicator"
            anchors.centerIn: parent
            width: control.medium ? 28 : 24
            height: width
            padding: 0
            running: control.busy
            visible: control.busy
            Material.accent: control.contentColor
            Accessible.ignored: true
        }
    }

    background: Rectangle {
        implicitHeight: control.implicitHeight
        radius: height / 2
        color: control.looksEnabled ? control.containerColor
             : (control.containerColor.a > 0 ? Theme.withAlpha(Theme.colors.textOnSurface, Theme.disabledContainerOpacity) : "transparent")
        border.width: control.outlineColor.a > 0 ? 1 : 0
        border.color: control.looksEnabled ? control.outlineColor
                    : Theme.withAlpha(Theme.colors.textOnSurface, Theme.disabledContainerOpacity)

        // Hover and press: a thin layer of the label's colour.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.contentColor
            opacity: !control.enabled ? 0 : control.pressed ? Theme.pressedOpacity : control.hovered ? Theme.hoverOpacity : 0
        }

        FocusRing {
            shown: control.visualFocus
            cornerRadius: parent.radius
        }
    }
}
