import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Tolvic.Components
import Tolvic.Messages

// One conversation's messages, newest at the bottom, a date bubble above each day's messages.
// A new newest message scrolls into view unless the reader has scrolled back and someone else
// sent it; older messages load as the reader scrolls up.
Item {
    id: root

    property string conversationId
    property ConversationMessagesViewModel conversation
    readonly property alias controller: listController
    readonly property MessageListViewModel viewModel: listController.viewModel
    readonly property alias listView: list

    MessageListController {
        id: listController
        conversationId: root.conversationId
    }

    QuotedMessageNavigationScope {
        id: quoteNavigation
        conversationId: root.conversationId
        onNavigateToQuote: messageId => listController.navigateToQuote(messageId)
    }

    Column {
        objectName: "noMessages"
        anchors.centerIn: parent
        spacing: 8
        visible: root.viewModel !== null && root.viewModel.hasLoaded && root.viewModel.isEmpty

        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            glyph: Icons.chatBubbleOutline
            size: 32
        }
        PlainLabel {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "No messages yet"
            wrapMode: Text.NoWrap
            color: Theme.colors.textOnSurfaceVariant
        }
    }

    NumberAnimation {
        id: scrollAnimation
        target: list
        property: "contentY"
        easing.type: Easing.OutCubic
        onStopped: list.keepNewestEnd()
    }

    // Whether the view rests at its newest end: when the list's height or its rows' heights change it
    // stays there instead of leaving the newest message under the composer.
    property bool restsAtNewestEnd: true

    function updateLatestVisible() {
        const newest = list.itemAtIndex(0)
        const visible = newest !== null && newest.y + newest.height > list.contentY && newest.y < list.contentY + list.height
        listController.latestVisible = list.count === 0 || visible
    }

    // Whether any part of a protected message lies inside the list's viewport: the live face check
    // runs only then.
    function updateProtectedVisible() {
        const top = list.contentY
        const bottom = list.contentY + list.height
        const entries = list.contentItem.children
        let visible = false
        for (let i = 0; i < entries.length && !visible; ++i) {
            const entry = entries[i]
            if (entry.isProtectedEntry === true && entry.visible && entry.y + entry.height > top && entry.y < bottom)
                visible = true
        }
        listController.protectedMessageVisible = visible
    }

    function scrollToLatest() {
        root.restsAtNewestEnd = true
        if (list.count === 0)
            return
        const from = list.contentY
        list.positionViewAtBeginning()
        // Rows fewer than the view fills rest on its lower edge.
        const to = Math.max(list.contentY, list.originY + list.contentHeight + list.bottomMargin - list.height)
        list.contentY = from
        scrollAnimation.stop()
        scrollAnimation.from = from
        scrollAnimation.to = to
        scrollAnimation.duration = 220
        scrollAnimation.start()
    }

    function scrollToIndex(index) {
        root.restsAtNewestEnd = index === 0
        const from = list.contentY
        list.positionViewAtIndex(index, ListView.Center)
        const item = list.itemAtIndex(index)
        if (item === null) {
            list.contentY = from
            return
        }
        const to = Math.max(list.originY, Math.min(item.y - list.height * 0.2, list.originY + list.contentHeight - list.height))
        list.contentY = from
        scrollAnimation.stop()
        scrollAnimation.from = from
        scrollAnimation.to = to
        scrollAnimation.duration = 280
        scrollAnimation.start()
    }

    // Attachment previews, made here so that they outlive the rows that opened them.
    AttachmentPreviewHost {
        id: attachmentPreviews
    }

    // "Save Media": the system's save dialog with the suggested name; the answer goes back by request.
    FileDialog {
        id: saveDialog
        property int request: 0
        fileMode: FileDialog.SaveFile
        onAccepted: root.viewModel.saveLocationChosen(request, selectedFile)
        onRejected: root.viewModel.saveLocationChosen(request, "")
    }

    Connections {
        target: root.viewModel
        function onSaveLocationRequested(request, suggestedName, suggestedFile) {
            if (saveDialog.visible)
                root.viewModel.saveLocationChosen(saveDialog.request, "")
            saveDialog.request = request
            saveDialog.selectedFile = suggestedFile
            saveDialog.open()
        }
    }

    Connections {
        target: listController
        function onScrollToLatestRequested() { Qt.callLater(root.scrollToLatest) }
        function onScrollToIndexRequested(index) { root.scrollToIndex(index) }
    }

    ListView {
        id: list
        objectName: "messageList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        verticalLayoutDirection: ListView.BottomToTop
        spacing: 8
        topMargin: 8
        bottomMargin: 8
        clip: true
        model: root.viewModel ? root.viewModel.model : null
        reuseItems: false
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Messages")
        ScrollBar.vertical: ScrollBar { id: verticalBar }

        // Only the user's own scrolling moves the view away from its newest end (a resize may leave
        // it past the end until it is put back).
        onMovementEnded: root.restsAtNewestEnd = atYEnd
        onContentYChanged: {
            if (moving || verticalBar.pressed)
                root.restsAtNewestEnd = atYEnd
            root.updateLatestVisible()
            root.updateProtectedVisible()
            if (atYBeginning && root.viewModel && root.viewModel.canLoadOlder && count > 0)
                root.viewModel.loadOlder()
        }
        onCountChanged: {
            root.updateLatestVisible()
            Qt.callLater(root.updateProtectedVisible)
        }
        // The newest rows lie at the bottom: the view's end is where its lower edge meets them.
        function keepNewestEnd() {
            if (root.restsAtNewestEnd && count > 0 && !scrollAnimation.running && !moving && !atYEnd)
                contentY = originY + contentHeight + bottomMargin - height
        }
        // A row that grows once its parts have loaded (a quote, a picture) or a composer that grows
        // would otherwise push the newest message below the view's edge.
        onContentHeightChanged: Qt.callLater(keepNewestEnd)
        onOriginYChanged: Qt.callLater(keepNewestEnd)
        onHeightChanged: {
            Qt.callLater(keepNewestEnd)
            root.updateLatestVisible()
            Qt.callLater(root.updateProtectedVisible)
        }

        delegate: Item {
            id: entry

            required property string kind
            required property var message
            required property string dateText
            required property int index
            readonly property bool isProtectedEntry: kind !== "date" && message !== null && message !== undefined && message.isProtected === true

            width: ListView.view.width
            height: loader.item ? loader.item.implicitHeight : 0
            onIsProtectedEntryChanged: Qt.callLater(root.updateProtectedVisible)
            onHeightChanged: Qt.callLater(root.updateProtectedVisible)
            Component.onCompleted: Qt.callLater(root.updateProtectedVisible)

            Loader {
                id: loader
                width: parent.width
                sourceComponent: entry.kind === "date" ? dateBubble : userMessage
            }
            Component {
                id: dateBubble
                DateBubble { text: entry.dateText }
            }
            Component {
                id: userMessage
                UserMessage {
                    message: entry.message
                    listViewModel: root.viewModel
                    conversation: root.conversation
                    isFaceVerified: listController.isFaceVerified
                    quotedMessageNavigationScope: quoteNavigation
                    previewTracker: listController
                    previewHost: attachmentPreviews
                }
            }
        }
    }
}
