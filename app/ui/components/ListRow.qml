import QtQuick
import QtQuick.Controls

// What every focusable row and tile of a list shares. Return, keypad Enter and Space activate
// the focused row (`clicked`). Text typed while a row has the keyboard focus is never lost: it
// goes to `typingTarget` (the list's search field), which takes the focus with it; with no
// target the keys go on to the row's parents.
// As a list's delegate: the row scrolls into view whole when it takes the keyboard focus (below
// the section label the list keeps at its top), and Tab and Shift+Tab go to the next and previous
// row, which the list makes first when it has not yet (it makes only the rows near what it
// shows); from the last and the first row they leave the list.
ItemDelegate {
    id: row

    // A text field (insert, cursorPosition, textEdited) that takes what is typed on the row.
    property Item typingTarget: null

    onActiveFocusChanged: {
        if (activeFocus)
            reveal()
    }

    // Scrolls the list just far enough to show the whole row.
    function reveal() {
        const view = row.ListView.view as ListView
        if (!view)
            return
        let covered = 0
        if (view.section.delegate && (view.section.labelPositioning & ViewSection.CurrentLabelAtStart)) {
            // The label of the row's section is the one kept at the top once the row is there.
            const label = view.section.delegate.createObject(null, { section: row.ListView.section })
            if (label) {
                covered = label.height
                label.destroy()
            }
        }
        if (row.y + row.height > view.contentY + view.height)
            view.contentY = row.y + row.height - view.height
        if (row.y < view.contentY + covered)
            view.contentY = row.y - covered
    }

    function within(item, ancestor) {
        for (let p = item; p; p = p.parent) {
            if (p === ancestor)
                return true
        }
        return false
    }

    // Tab (forward) or Shift+Tab from this row: true when the focus moved.
    function moveFocus(forward) {
        const view = row.ListView.view as ListView
        if (!view)
            return false
        const reason = forward ? Qt.TabFocusReason : Qt.BacktabFocusReason
        const index = view.indexAt(row.x + 1, row.y + 1)
        const next = forward ? index + 1 : index - 1
        if (index >= 0 && next >= 0 && next < view.count) {
            view.positionViewAtIndex(next, ListView.Contain)
            const item = view.itemAtIndex(next)
            if (item && item.activeFocusOnTab && item.enabled && item.visible) {
                item.forceActiveFocus(reason)
                return true
            }
        }
        // Out of the list: the first item of the window's Tab order outside it.
        let outside = forward ? row.nextItemInFocusChain(true) : view.nextItemInFocusChain(false)
        for (let i = 0; outside && outside !== row && within(outside, view) && i < 10000; ++i)
            outside = outside.nextItemInFocusChain(forward)
        if (!outside || within(outside, view))
            return false
        outside.forceActiveFocus(reason)
        return true
    }

    function isActivationKey(event) {
        const modifiers = event.modifiers & ~Qt.KeypadModifier
        if (modifiers !== Qt.NoModifier)
            return false
        return event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
    }

    // Typed text: printable characters, no shortcut modifier held.
    function isTypedText(event) {
        if (event.text.length === 0)
            return false
        if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
            return false
        for (let i = 0; i < event.text.length; ++i) {
            const code = event.text.charCodeAt(i)
            if (code < 0x20 || code === 0x7f)
                return false
        }
        return true
    }

    Keys.onPressed: event => {
        const modifiers = event.modifiers & ~Qt.KeypadModifier
        const forward = event.key === Qt.Key_Tab && modifiers === Qt.NoModifier
        const backward = event.key === Qt.Key_Backtab || (event.key === Qt.Key_Tab && modifiers === Qt.ShiftModifier)
        if (forward || backward) {
            if (moveFocus(forward))
                event.accepted = true
            return
        }
        if (isActivationKey(event)) {
            event.accepted = true
            // Holding the key down opens once.
            if (!event.isAutoRepeat && row.enabled)
                row.clicked()
            return
        }
        if (row.typingTarget !== null && row.typingTarget.enabled && row.typingTarget.visible && isTypedText(event)) {
            event.accepted = true
            row.typingTarget.forceActiveFocus(Qt.OtherFocusReason)
            row.typingTarget.insert(row.typingTarget.cursorPosition, event.text)
            // Screens follow the field's edits, which a program's insert does not announce.
            row.typingTarget.textEdited()
        }
    }
    // The style's own Space handling would press the row as well.
    Keys.onReleased: event => {
        if (isActivationKey(event))
            event.accepted = true
    }
}
