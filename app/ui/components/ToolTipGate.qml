import QtQuick
import QtQuick.Controls

// When a button's tooltip shows (`shown`): while the pointer rests on `button`, but not from a
// press or an activation of the button until the pointer next comes onto it, nor while `held`.
// What the button opens (a menu, a dialog) is never covered by its tooltip.
QtObject {
    id: gate

    required property AbstractButton button
    // What the button opened is still shown.
    property bool held: false
    property bool spent: false
    readonly property bool shown: button.hovered && !spent && !held

    readonly property Connections watcher: Connections {
        target: gate.button
        function onPressed() { gate.spent = true }
        function onClicked() { gate.spent = true }
        function onHoveredChanged() {
            if (gate.button.hovered)
                gate.spent = false
        }
    }
}
