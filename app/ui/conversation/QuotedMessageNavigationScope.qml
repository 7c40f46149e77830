import QtQml

// Scrolls the message list to a quoted message; placed around the whole list, whose conversation
// is the only one its quotes may come from.
QtObject {
    property string conversationId

    signal navigateToQuote(string messageId)
}
