import QtQml

// The delivery status (SentMessageStatus: 0 loading, 1 failed, 2 sent, 3 read) of the user's own
// message; placed only for the user's own messages.
QtObject {
    property int status: 0
}
