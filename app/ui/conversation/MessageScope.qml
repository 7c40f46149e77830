import QtQml

// What a bubble knows of its message's place: a group conversation and who sent it. Placed by
// the message row only for messages that have an options menu.
QtObject {
    property bool isGroupConversation: false
    property string senderId
}
