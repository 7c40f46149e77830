import QtQuick

// A list of `ListRow`s, one stop of the Tab key: Tab and Shift+Tab bring the keyboard focus to its
// current row (the first at the start), the keys move it from row to row (`ListRow`), and the next
// Tab leaves the list.
ListView {
    id: list

    activeFocusOnTab: true
    // The rows move the focus themselves (with Home, End and the page keys, past the section label).
    keyNavigationEnabled: false

    onActiveFocusChanged: {
        // A list that has rows always has a current one to hold the focus.
        if (activeFocus && currentIndex < 0 && count > 0)
            currentIndex = 0
    }
}
