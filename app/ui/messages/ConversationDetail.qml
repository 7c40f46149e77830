import QtQuick
import Tolvic.Components
import Tolvic.Groups
import Tolvic.Messages

// The detail pane of one open conversation: its view model lives as long as this view.
Item {
    id: root

    property string conversationId
    property ConversationsViewModel screen
    readonly property alias provider: detailProvider
    readonly property alias messageList: list

    ConversationDetailProvider {
        id: detailProvider
        conversationId: root.conversationId
        screen: root.screen
    }

    ConversationHeader {
        id: header
        objectName: "conversationHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        conversationId: root.conversationId
    }

    MessageList {
        id: list
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        conversationId: root.conversationId
        conversation: detailProvider.viewModel
    }
}
