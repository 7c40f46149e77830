import QtQml

// Whether the live face check passes and whether the message needs it; placed for every message.
QtObject {
    property bool isFaceVerified: false
    property bool requiresFaceVerification: false
    // The message list's controller: its live flag (`isFaceVerified`) and its count of open protected
    // previews (`_onProtectedPreviewVisibilityChanged`); it outlives the row.
    property QtObject previewTracker: null
}
