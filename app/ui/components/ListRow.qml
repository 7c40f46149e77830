import QtQuick
import QtQuick.Controls

// What every row and tile of a list shares, as the list's delegate (its list a `RowList`). A list
// is one stop of the Tab key: Tab and Shift+Tab bring the keyboard focus to the list's current
// row and take it on past the list; the arrow keys, Home, End, Page Up and Page Down move it from
// row to row (the list makes a row first when it has not yet), and the focused row is scrolled
// into view whole, below the section label the list keeps at its top. Return, keypad Enter and
// Space act on the focused row (`clicked`, or only `keyActivated` where `keysClick` is false). A
// click makes the row the list's current one. Text typed while a row has the keyboard focus is
// never lost: it goes to `typingTarget` (the list's search field), which takes the focus with it;
// with no target the keys go on to the row's parents.
ItemDelegate {
    id: row

    // A text field (insert, cursorPosition, textEdited) that takes what is typed on the row.
    property Item typingTarget: null
    // Whether Return, Enter and Space click the row; `keyActivated` comes either way.
    property bool keysClick: true

    signal keyActivated()

    // The list's Tab stop is the list itself: a click still puts the focus on the row.
    focusPolicy: Qt.ClickFocus

    onActiveFocusChanged: {
        if (activeFocus)
            reveal()
    }
    onPressed: {
        const view = row.ListView.view as ListView
        const index = indexInView()
        if (view && index >= 0)
            view.currentIndex = index
    }

    function indexInView() {
        const view = row.ListView.view as ListView
        return view ? view.indexAt(row.x + 1, row.y + 1) : -1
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

    // The row a navigation key moves the focus to (this row's own index at an end of the list);
    // -1 for any other key.
    function keyTarget(event) {
        const view = row.ListView.view as ListView
        const index = indexInView()
        if (!view || index < 0 || (event.modifiers & ~Qt.KeypadModifier) !== Qt.NoModifier)
            return -1
        const last = view.count - 1
        // A page: the rows the list shows at once, less the one kept in view.
        const page = Math.max(1, Math.floor(view.height / Math.max(1, row.height)) - 1)
        switch (event.key) {
        case Qt.Key_Down:
            return Math.min(index + 1, last)
        case Qt.Key_Up:
            return Math.max(index - 1, 0)
        case Qt.Key_Home:
            return 0
        case Qt.Key_End:
            return last
        case Qt.Key_PageDown:
            return Math.min(index + page, last)
        case Qt.Key_PageUp:
            return Math.max(index - page, 0)
        default:
            return -1
        }
    }

    // Moves the keyboard focus to the list's row at `index`, made and shown first, and makes it
    // the current one.
    function focusRow(index) {
        const view = row.ListView.view as ListView
        const from = indexInView()
        if (!view || index === from)
            return
        view.positionViewAtIndex(index, ListView.Contain)
        const item = view.itemAtIndex(index)
        if (!item)
            return
        // Focused as the keyboard focuses: the row draws its focus ring.
        item.forceActiveFocus(index > from ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        view.currentIndex = index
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
        if (isActivationKey(event)) {
            event.accepted = true
            // Holding the key down acts once.
            if (!event.isAutoRepeat && row.enabled) {
                if (row.keysClick)
                    row.clicked()
                row.keyActivated()
            }
            return
        }
        const target = keyTarget(event)
        if (target >= 0) {
            event.accepted = true
            focusRow(target)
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
