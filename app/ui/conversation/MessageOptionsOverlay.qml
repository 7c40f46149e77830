import QtQml

// The options button of a bubble: shown while the pointer is over the message (`visibility`);
// `optionsRequested` opens the message's menu at a point of the window. Placed only for messages
// that have an options menu.
QtObject {
    property bool visibility: false
    signal optionsRequested(point globalPosition)
}
