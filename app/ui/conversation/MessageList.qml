import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Tolvic.Components
import Tolvic.Conversation
import Tolvic.Media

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
        objectName: "messageListScroll"
        target: list
        property: "contentY"
        easing.type: Easing.OutCubic
        onStopped: {
            list.keepNewestEnd()
            // Qt.callLater is a QJSValue property to qmllint: each call is let through on its line.
            Qt.callLater(root.correctJump) // qmllint disable type
        }
    }

    // The 8 pixels between rows belong to the row above them, the newest row's making the margin at
    // the bottom: with the list's own spacing, a row it makes just past the rows it keeps would lie
    // beyond them, and be dropped and made again at every layout (while it loads, without end).
    readonly property int rowGap: 8

    // Whether the view rests at its newest end: when the list's height or its rows' heights change it
    // stays there instead of leaving the newest message under the composer.
    property bool restsAtNewestEnd: true

    // The reader scrolls (the wheel, a flick, the scroll bar): whether the view now rests at its end.
    function readerMoved() {
        root.restsAtNewestEnd = list.atYEnd
    }

    // Whether the newest message is on screen: any of its rows (a long text has one for each piece).
    function updateLatestVisible() {
        const rows = root.viewModel && list.count > 0 ? root.viewModel.rows.rowsOfEntryAt(0) : 0
        let visible = false
        for (let i = 0; i < rows && !visible; ++i) {
            const row = list.itemAtIndex(i)
            visible = row !== null && row.y + row.height > list.contentY && row.y < list.contentY + list.height
        }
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
        root.endJump()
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

    // A jump to a quoted message: the entry of `jumpMessageId` goes to a fifth of the view. The
    // rows it passes and those around it learn their height only once they exist and have loaded
    // their message, which moves the entry after the aim was taken: until the reader scrolls (or
    // another scroll is asked for), every change of the rows' heights aims again, so that the entry
    // ends where it should and stays there.
    property string jumpMessageId: ""
    property double jumpStartedAt: 0
    property int jumpCorrections: 0
    readonly property int jumpDuration: 280

    function scrollToIndex(index, messageId) {
        root.restsAtNewestEnd = index === 0
        root.jumpMessageId = messageId
        root.jumpStartedAt = Date.now()
        root.jumpCorrections = 0
        scrollAnimation.stop()
        // Rows the model has just added (older messages loaded for this jump) are laid out first.
        list.forceLayout()
        const from = list.contentY
        const item = root.reachEntry(index)
        if (item === null) {
            list.contentY = from
            root.endJump()
            return
        }
        const to = root.jumpAim(item)
        list.contentY = from
        scrollAnimation.from = from
        scrollAnimation.to = to
        scrollAnimation.duration = root.jumpDuration
        scrollAnimation.start()
    }

    // The entry at `index`, made by moving the view towards it a view's height at a time: the rows
    // on the way are laid out next to those already shown, so that where they lie holds (a jump
    // straight there would place them by estimated heights).
    function reachEntry(index) {
        for (let step = 0; step < 500; ++step) {
            const item = list.itemAtIndex(index)
            if (item !== null)
                return item
            let oldest = null
            let newest = null
            let oldestIndex = -1
            let newestIndex = list.count
            for (let i = 0; i < list.count; ++i) {
                const shown = list.itemAtIndex(i)
                if (shown === null)
                    continue
                if (i > oldestIndex) {
                    oldestIndex = i
                    oldest = shown
                }
                if (i < newestIndex) {
                    newestIndex = i
                    newest = shown
                }
            }
            if (oldest === null)
                return null
            // Far beyond the laid-out rows (a message loaded back in the history), the list places
            // the entry where it estimates it, making none of the rows between; the jump corrects
            // its aim as the rows around the entry learn their heights.
            const span = oldestIndex - newestIndex + 1
            if (index > oldestIndex + 3 * span || index < newestIndex - 3 * span) {
                list.positionViewAtIndex(index, ListView.Center)
                continue
            }
            // Older entries lie above.
            list.contentY = index > oldestIndex ? oldest.y - list.height : newest.y + newest.height
        }
        return null
    }

    function endJump() {
        root.jumpMessageId = ""
    }

    // The reader scrolls: the list's own scroll under way (to the newest message, to a quote) stops
    // where it is, and a jump still waiting for older messages to load does not happen.
    function readerScrolls() {
        scrollAnimation.stop()
        root.endJump()
        if (root.viewModel)
            root.viewModel.stopReaching()
    }

    // Where the view goes to show `item` at a fifth of its height, kept inside the list's ends
    // where they are laid out.
    function jumpAim(item) {
        let to = item.y - list.height * 0.2
        const oldest = list.itemAtIndex(list.count - 1)
        if (oldest !== null)
            to = Math.max(to, oldest.y - list.topMargin)
        const newest = list.itemAtIndex(0)
        if (newest !== null && !scrollAnimation.running)
            to = Math.min(to, newest.y + newest.height + list.bottomMargin - list.height)
        return to
    }

    // Aims the jump again from where its entry lies now.
    function correctJump() {
        if (root.jumpMessageId === "" || root.viewModel === null)
            return
        if (list.moving || verticalBar.pressed) {
            root.endJump()
            return
        }
        const index = root.viewModel.indexOfMessage(root.jumpMessageId)
        if (index < 0) {
            root.endJump()
            return
        }
        let item = list.itemAtIndex(index)
        if (item === null) {
            // The animation has not reached it yet; once it has stopped, go there at once.
            if (scrollAnimation.running)
                return
            item = root.reachEntry(index)
            if (item === null)
                return
        }
        const to = root.jumpAim(item)
        if (Math.abs((scrollAnimation.running ? scrollAnimation.to : list.contentY) - to) < 0.5)
            return
        // Bounded: rows that never stop changing their height end it. Only an aim that moves the
        // view counts: the rows' parts arrive one at a time (many at once on a quiet machine, one
        // an event on a loaded one), and a change that leaves the entry in place uses nothing up.
        if (++root.jumpCorrections > 200) {
            root.endJump()
            return
        }
        if (scrollAnimation.running) {
            const left = Math.max(60, root.jumpDuration - (Date.now() - root.jumpStartedAt))
            scrollAnimation.stop()
            scrollAnimation.from = list.contentY
            scrollAnimation.to = to
            scrollAnimation.duration = left
            scrollAnimation.start()
        } else {
            list.contentY = to
        }
    }

    // Attachment previews, made here so that they outlive the rows that opened them.
    AttachmentPreviewHost {
        id: attachmentPreviews
    }

    // "Save Media": the system's save dialog with the suggested name; the answer goes back by request.
    // A file that exists is replaced only after the program's own question (the dialog asks nothing,
    // so the question comes once whichever dialog the system shows).
    FileDialog {
        id: saveDialog
        property int request: 0
        fileMode: FileDialog.SaveFile
        // The enumeration comes from the dialog's extension namespace, which Qt 6.4's qmllint does not read.
        options: FileDialog.DontConfirmOverwrite // qmllint disable type
        acceptLabel: "Save"
        onAccepted: root.viewModel.saveLocationChosen(request, selectedFile)
        onRejected: root.viewModel.saveLocationChosen(request, "")
    }

    AlertDialog {
        id: replaceDialog
        objectName: "replaceFileDialog"
        property int request: 0
        property string fileName
        property bool replace: false

        title: "Replace File"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: Math.min(400, Overlay.overlay ? Overlay.overlay.width - 32 : 400)
        onClosed: {
            if (root.viewModel)
                root.viewModel.replaceChosen(request, replace)
        }

        PlainLabel {
            width: parent ? parent.width : implicitWidth
            text: replaceDialog.fileName + " already exists. Do you want to replace it?"
        }

        actions: [
            TextButton {
                objectName: "replaceCancelButton"
                text: "Cancel"
                onClicked: replaceDialog.close()
            },
            TextButton {
                objectName: "replaceConfirmButton"
                text: "Replace"
                onClicked: {
                    replaceDialog.replace = true
                    replaceDialog.close()
                }
            }
        ]
    }

    Connections {
        target: root.viewModel
        function onSaveLocationRequested(request, suggestedName, folder, suggestedFile) {
            if (saveDialog.visible)
                root.viewModel.saveLocationChosen(saveDialog.request, "")
            saveDialog.request = request
            saveDialog.currentFolder = folder
            saveDialog.selectedFile = suggestedFile
            saveDialog.open()
        }
        function onReplaceRequested(request, fileName) {
            if (replaceDialog.visible)
                root.viewModel.replaceChosen(replaceDialog.request, false)
            replaceDialog.request = request
            replaceDialog.fileName = fileName
            replaceDialog.replace = false
            replaceDialog.open()
        }
    }

    Connections {
        target: listController
        function onScrollToLatestRequested() { Qt.callLater(root.scrollToLatest) } // qmllint disable type
        function onScrollToIndexRequested(index, messageId) { root.scrollToIndex(index, messageId) }
    }

    ListView {
        id: list
        objectName: "messageList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        verticalLayoutDirection: ListView.BottomToTop
        // The gap between rows is part of the row above it (rowGap).
        spacing: 0
        topMargin: 8
        bottomMargin: 0
        clip: true
        // A long text is a row for each piece of it: no row is much taller than the view.
        model: root.viewModel ? root.viewModel.rows : null
        reuseItems: false
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Messages")
        ScrollBar.vertical: ScrollBar {
            id: verticalBar
            Accessible.name: qsTr("Messages scroll bar")
        }

        // Only the user's own scrolling moves the view away from its newest end (a resize may leave
        // it past the end until it is put back).
        onMovementEnded: root.readerMoved()
        onMovementStarted: root.readerScrolls()
        onContentYChanged: {
            if (moving || verticalBar.pressed) {
                root.readerMoved()
                root.readerScrolls()
            }
            root.updateLatestVisible()
            root.updateProtectedVisible()
            if (atYBeginning && root.viewModel && root.viewModel.canLoadOlder && count > 0)
                root.viewModel.loadOlder()
        }
        onCountChanged: {
            root.updateLatestVisible()
            Qt.callLater(root.updateProtectedVisible) // qmllint disable type
        }
        // The newest rows lie at the bottom: the view's end is where its lower edge meets them. A list
        // shorter than the view counts as at its end wherever it is, so the position is compared, not
        // atYEnd: left past the end, the next press would spring the rows away from under the pointer.
        function keepNewestEnd() {
            // Rows not laid out yet (no height) give no end to keep.
            if (!root.restsAtNewestEnd || count === 0 || contentHeight <= 0 || scrollAnimation.running || moving)
                return
            const end = originY + contentHeight + bottomMargin - height
            if (contentY !== end)
                contentY = end
        }
        // A row that grows once its parts have loaded (a quote, a picture) or a composer that grows
        // would otherwise push the newest message below the view's edge.
        onContentHeightChanged: {
            Qt.callLater(keepNewestEnd) // qmllint disable type
            Qt.callLater(root.correctJump) // qmllint disable type
        }
        onOriginYChanged: {
            Qt.callLater(keepNewestEnd) // qmllint disable type
            Qt.callLater(root.correctJump) // qmllint disable type
        }
        onHeightChanged: {
            Qt.callLater(keepNewestEnd) // qmllint disable type
            Qt.callLater(root.correctJump) // qmllint disable type
            root.updateLatestVisible()
            Qt.callLater(root.updateProtectedVisible) // qmllint disable type
        }

        // Qt 6.4's Loader refuses bound components, so this file is not bound: what follows reaches
        // the file's ids through its context, which qmllint cannot follow.
        // qmllint disable unqualified
        delegate: Item {
            id: entry

            required property string kind
            required property var message
            required property string dateText
            required property int index
            required property int piece
            required property int pieces
            required property string pieceText
            required property var pieceSpans
            required property int pieceFirstSpan
            required property bool pieceRightToLeft
            readonly property bool isProtectedEntry: kind !== "date" && message !== null && message !== undefined && message.isProtected === true

            width: ListView.view.width
            // The pieces of a long text touch: the gap comes below the bottom one.
            height: loader.item ? (loader.item as Item).implicitHeight + (piece < pieces - 1 ? 0 : root.rowGap) : 0
            onIsProtectedEntryChanged: Qt.callLater(root.updateProtectedVisible) // qmllint disable type
            onHeightChanged: {
                Qt.callLater(root.updateProtectedVisible) // qmllint disable type
                Qt.callLater(root.correctJump) // qmllint disable type
            }
            Component.onCompleted: Qt.callLater(root.updateProtectedVisible) // qmllint disable type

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
                    rows: root.viewModel ? root.viewModel.rows : null
                    piece: entry.piece
                    pieces: entry.pieces
                    pieceText: entry.pieceText
                    pieceSpans: entry.pieceSpans
                    pieceFirstSpan: entry.pieceFirstSpan
                    pieceRightToLeft: entry.pieceRightToLeft
                }
            }
        }
        // qmllint enable unqualified
    }
}
