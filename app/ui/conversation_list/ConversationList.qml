pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.ConversationList

// The sidebar's conversations, newest activity first, filtered by `searchQuery`; `emptyState`
// when none is left. Tiles are made as they scroll into view and keep their conversation when
// the order changes.
Item {
    id: root

    property string selectedConversationId
    property string searchQuery
    property Component emptyState
    // Where text typed on a focused tile goes (the sidebar's search field).
    property Item typingTarget: null
    readonly property alias viewModel: listViewModel
    readonly property alias listView: list

    signal conversationSelected(string conversationId)

    ConversationListViewModel {
        id: listViewModel
        searchQuery: root.searchQuery
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: listViewModel.isLoading
        visible: running
        Accessible.name: qsTr("Loading conversations")
    }

    Loader {
        anchors.fill: parent
        active: !listViewModel.isLoading && list.count === 0
        sourceComponent: root.emptyState
    }

    // One Tab stop: the keys move from tile to tile (`ListRow`).
    RowList {
        id: list
        objectName: "conversationList"
        anchors.fill: parent
        visible: !listViewModel.isLoading && count > 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        topMargin: 8
        bottomMargin: 8
        model: listViewModel.model
        reuseItems: false
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Conversations")
        ScrollBar.vertical: ScrollBar {}
        // Older conversations come as the list nears its end.
        onContentYChanged: {
            if (atYEnd && listViewModel.canLoadMore)
                listViewModel.loadMore()
        }

        // The tile is the delegate itself: the list's current one holds the keyboard focus.
        delegate: ConversationTile {
            id: row
            required property var model
            required property int index
            objectName: "conversationTile"
            width: ListView.view.width
            entry: row.model.tile
            divided: row.index < list.count - 1
            isSelected: row.conversationId === root.selectedConversationId
            typingTarget: root.typingTarget
            onClicked: root.conversationSelected(row.conversationId)
        }
    }
}
