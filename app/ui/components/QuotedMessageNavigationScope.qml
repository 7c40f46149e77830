import QtQml

// Scrolls the message list to a quoted message; placed around the whole list.
QtObject {
    signal navigateToQuote(string messageId)
}
