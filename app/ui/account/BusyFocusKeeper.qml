import QtQuick
import QtQuick.Templates as T
import Tolvic.Account
import Tolvic.Components

// Keeps the keyboard focus across a busy spell: put one in a page and bind `busy` to its loading
// flag. The disabled controls lose the focus meanwhile; when `busy` ends it goes back to the
// control that had it last, or `lost` is emitted (the page then focuses its first field).
Item {
    id: root

    property bool busy: false
    // The last control (an item Tab reaches) that had the keyboard before the spell.
    property Item _last: null
    // Whether it came by keyboard: then its focus ring shows again.
    property bool _lastByKeyboard: false

    signal lost()

    visible: false

    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            const item = root.Window.activeFocusItem
            // A control losing the focus because it was disabled hands it to its scope, not to a
            // control: that is not a choice of the user's and is not remembered.
            if (!root.busy && item !== null && item.activeFocusOnTab && item.enabled && item !== root._last) {
                root._last = item
                root._lastByKeyboard = item.visualFocus === true
            }
        }
    }
    // A control's keyboard look is known only after it took the focus.
    Connections {
        target: root._last
        ignoreUnknownSignals: true
        function onVisualFocusChanged() {
            if ((root._last as T.Control).visualFocus)
                root._lastByKeyboard = true
        }
    }

    function _restore() {
        if (root.busy)
            return
        const last = root._last
        if (last === null || !last.visible || !last.enabled) {
            root.lost()
            return
        }
        // Enabled again, a control may have taken the focus back by itself, without its ring.
        // A text field has no keyboard look of its own (it is no control): it is left alone.
        if (root._lastByKeyboard && last.activeFocus && (last as T.Control)?.visualFocus === false)
            last.focus = false
        last.forceActiveFocus(root._lastByKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
    // Once every binding has seen the end of the spell (the controls are enabled again). (The
    // linter cannot tell that Qt.callLater is a function.)
    onBusyChanged: if (!busy) Qt.callLater(root._restore) // qmllint disable type
}
