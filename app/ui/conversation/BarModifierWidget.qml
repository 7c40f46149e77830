import QtQuick
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// The burn indicator: the burn image and the time left until the message burns; nothing counts
// for a read-once message or one not opened yet. `expired` fires once when the time runs out.
RowLayout {
    id: root

    property var burnAt
    property bool isReadOnce: false
    property bool isSentByMe: false
    readonly property alias remainingText: countdown.remainingText

    signal expired()

    spacing: 2
    Accessible.role: Accessible.StaticText
    Accessible.name: countdown.remainingText.length > 0 ? qsTr("Burns in") + " " + countdown.remainingText : qsTr("Burn after reading")

    BarModifierState {
        id: countdown
        burnAt: root.burnAt
        isReadOnce: root.isReadOnce
        onExpired: root.expired()
    }

    Image {
        source: root.isSentByMe ? "packages/tolvic_core/assets/images/bar_indicator_sent.svg"
                                : "packages/tolvic_core/assets/images/bar_indicator.svg"
        sourceSize.width: 12
        sourceSize.height: 12
        // Out of the shared image cache, whose software textures outlive their window.
        cache: false
        Layout.preferredWidth: 12
        Layout.preferredHeight: 12
        Accessible.ignored: true
    }

    PlainLabel {
        objectName: "burnCountdown"
        visible: text.length > 0
        text: countdown.remainingText
        font.pixelSize: 10
        wrapMode: Text.NoWrap
        color: Theme.withAlpha(Theme.colors.textOnSurface, 0.7)
        Accessible.ignored: true
    }
}
