import QtQuick
import Tolvic.Components
import Tolvic.Conversation

// The sender's name above a received group message: read once; takes no space while unknown.
PlainLabel {
    id: root

    property string senderId

    SenderName {
        id: sender
        senderId: root.senderId
    }

    visible: text.length > 0
    text: Emoji.label(sender.name)
    wrapMode: Text.NoWrap
    elide: Text.ElideRight
    maximumLineCount: 1
    font.pixelSize: Theme.typography.labelSmall + 1
    font.weight: Font.DemiBold
    color: Theme.colors.primary
    bottomPadding: 4
}
