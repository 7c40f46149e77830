import QtQml

// Whether the live face check passes and whether the message needs it; placed for every message.
QtObject {
    property bool isFaceVerified: false
    property bool requiresFaceVerification: false
}
