pragma Singleton
import QtQuick

// Code points of the Material Icons font used by the screens.
QtObject {
    readonly property string email: "\ue0be"
    readonly property string lock: "\ue897"
    readonly property string visibility: "\ue8f4"
    readonly property string visibilityOff: "\ue8f5"
    readonly property string person: "\ue7fd"
    readonly property string group: "\ue7ef"
    readonly property string message: "\ue0c9"
    readonly property string chat: "\ue0b7"
    readonly property string contacts: "\ue0ba"
    readonly property string settings: "\ue8b8"
    readonly property string arrowBack: "\ue5c4"
    readonly property string checkCircle: "\ue86c"
    readonly property string error: "\ue000"
    readonly property string close: "\ue5cd"
    readonly property string systemUpdate: "\ue62a"
    readonly property string check: "\ue5ca"
    readonly property string doneAll: "\ue877"
    readonly property string errorOutline: "\ue001"
    readonly property string moreVert: "\ue5d4"
    readonly property string chatBubbleOutline: "\ue0cb"
    readonly property string reply: "\ue15e"
    readonly property string deleteIcon: "\ue872"
    readonly property string save: "\ue161"
    readonly property string lockOpen: "\ue898"
    readonly property string info: "\ue88e"
    readonly property string search: "\ue8b6"
    readonly property string playCircleFilled: "\ue038"
    readonly property string pauseCircleFilled: "\ue035"
}
