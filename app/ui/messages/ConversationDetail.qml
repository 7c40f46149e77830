import QtQuick
import Tolvic.Components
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

    MessageList {
        id: list
        anchors.fill: parent
        conversationId: root.conversationId
        conversation: detailProvider.viewModel
    }
}
