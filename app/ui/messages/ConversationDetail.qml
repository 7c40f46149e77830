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
    readonly property alias pane: conversationPane
    readonly property alias messageList: conversationPane.messageList

    ConversationDetailProvider {
        id: detailProvider
        conversationId: root.conversationId
        screen: root.screen
    }

    ConversationMessages {
        id: conversationPane
        objectName: "conversationPane"
        anchors.fill: parent
        viewModel: detailProvider.viewModel
        groupInfoOverlay: Component { GroupInfoOverlay {} }
        geofenceOverlay: Component { GeofenceOverlay {} }
    }
}
