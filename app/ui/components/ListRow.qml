import QtQuick
import QtQuick.Controls

// What every focusable row and tile of a list shares. Return, keypad Enter and Space activate
// the focused row (`clicked`). Text typed while a row has the keyboard focus is never lost: it
// goes to `typingTarget` (the list's search field), which takes the focus with it; with no
// target the keys go on to the row's parents.
ItemDelegate {
    id: row

    // A text field (insert, cursorPosition, textEdited) that takes what is typed on the row.
    property Item typingTarget: null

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
