import QtQuick
// For the attached Overlay (root.Overlay), which qmllint does not count as a use.
import QtQuick.Controls // qmllint disable unused-imports
import Tolvic.Conversation
import Tolvic.Media

// One message of the list: the view of its kind behind the face-verification gate, the scopes
// its bubble reads, the options menu (right click, or the options button while the pointer is
// over it), the read receipt it sends when shown and the delivery status of my message.
Item {
    id: root

    property var message
    property MessageListViewModel listViewModel
    property ConversationMessagesViewModel conversation
    property bool isFaceVerified: false
    property QuotedMessageNavigationScope quotedMessageNavigationScope: null
    // The list's controller, which counts open protected previews, and its preview host.
    property QtObject previewTracker: null
    property AttachmentPreviewHost previewHost: null
    // A long text's piece this row shows (MessageRowsModel): the rows of one message each show one
    // piece of its text; a message of another kind shows in the top one alone.
    property MessageRowsModel rows: null
    property int piece: 0
    property int pieces: 1
    property string pieceText
    property var pieceSpans: []
    property int pieceFirstSpan: 0
    property bool pieceRightToLeft: false

    readonly property alias rowViewModel: row
    property point menuPosition

    implicitHeight: view.item ? (view.item as Item).implicitHeight : 0
    Accessible.ignored: !row.isVisibleForUser

    UserMessageViewModel {
        id: row
        message: root.message
        listViewModel: root.listViewModel
        conversation: root.conversation
        isFaceVerified: root.isFaceVerified
        onOptionsReady: options => {
            if (options.length > 0)
                root.openOptionsMenu(options)
        }
        onMessageInfoRequested: messageId => {
            const dialog = infoDialogComponent.createObject(root.Overlay.overlay, {messageId: messageId})
            if (dialog)
                dialog.open()
        }
    }

    FaceVerificationScope {
        id: faceScope
        isFaceVerified: root.isFaceVerified
        requiresFaceVerification: row.requiresFaceVerification
        previewTracker: root.previewTracker
    }
    MessageScope {
        id: messageScope
        isGroupConversation: row.isGroupConversation
        senderId: root.message.senderId
    }
    MessageStatusScope {
        id: statusScope
        status: Math.max(0, row.sentStatus)
    }
    MessageOptionsOverlay {
        id: optionsOverlay
        visibility: row.optionsVisible
        onOptionsRequested: position => {
            root.menuPosition = position
            row.requestOptions()
        }
    }

    // What the bubble of each kind is given: the scopes that the row places.
    readonly property var bubbleScopes: ({
        messageScope: row.hasContextMenu ? messageScope : null,
        messageStatusScope: row.isSent ? statusScope : null,
        faceVerificationScope: faceScope,
        messageOptionsOverlay: row.hasContextMenu ? optionsOverlay : null
    })

    Loader {
        id: view
        width: parent.width
        sourceComponent: root.piece > 0 && (!row.isVisibleForUser || row.viewKind !== UserMessageViewModel.TextView) ? null
                       : !row.isVisibleForUser ? protectedView
                       : row.viewKind === UserMessageViewModel.DeletedView ? deletedView
                       : row.viewKind === UserMessageViewModel.TimedOutView ? timedOutView
                       : row.viewKind === UserMessageViewModel.TextView ? textView
                       : row.viewKind === UserMessageViewModel.BarCardView ? barCardView
                       : row.viewKind === UserMessageViewModel.RequestView ? requestView
                       : row.viewKind === UserMessageViewModel.SystemView ? systemView
                       : row.viewKind === UserMessageViewModel.CallView ? callView
                       : row.viewKind === UserMessageViewModel.AttachmentView ? attachmentView
                       : row.viewKind === UserMessageViewModel.GiphyView ? giphyView
                       : row.viewKind === UserMessageViewModel.LocationView ? locationView
                       : null
    }

    // Qt 6.4's Loader refuses bound components, so this file is not bound: what follows reaches
    // the file's ids through its context, which qmllint cannot follow.
    // qmllint disable unqualified
    Component {
        id: requestView
        RequestMessageBubble { message: root.message }
    }
    Component {
        id: systemView
        SystemMessageBubble { message: root.message }
    }
    Component {
        id: callView
        CallHistoryMessageBubble {
            message: root.message
            isSentByMe: row.isSent
            modifiers: row.modifiers
            messageScope: root.bubbleScopes.messageScope
            messageStatusScope: root.bubbleScopes.messageStatusScope
            faceVerificationScope: faceScope
            messageOptionsOverlay: root.bubbleScopes.messageOptionsOverlay
        }
    }
    Component {
        id: attachmentView
        AttachmentMessageBubble {
            message: root.message
            isSentByMe: row.isSent
            modifiers: row.modifiers
            messageScope: root.bubbleScopes.messageScope
            messageStatusScope: root.bubbleScopes.messageStatusScope
            faceVerificationScope: faceScope
            quotedMessageNavigationScope: root.quotedMessageNavigationScope
            messageOptionsOverlay: root.bubbleScopes.messageOptionsOverlay
            previewHost: root.previewHost
        }
    }
    Component {
        id: giphyView
        GiphyMessageBubble {
            message: root.message
            isSentByMe: row.isSent
            modifiers: row.modifiers
            messageScope: root.bubbleScopes.messageScope
            messageStatusScope: root.bubbleScopes.messageStatusScope
            faceVerificationScope: faceScope
            quotedMessageNavigationScope: root.quotedMessageNavigationScope
            messageOptionsOverlay: root.bubbleScopes.messageOptionsOverlay
        }
    }
    Component {
        id: locationView
        LocationMessageBubble {
            message: root.message
            isSentByMe: row.isSent
            modifiers: row.modifiers
            messageScope: root.bubbleScopes.messageScope
            messageStatusScope: root.bubbleScopes.messageStatusScope
            faceVerificationScope: faceScope
            quotedMessageNavigationScope: root.quotedMessageNavigationScope
            messageOptionsOverlay: root.bubbleScopes.messageOptionsOverlay
        }
    }
    Component {
        id: protectedView
        ProtectedMessage { isSentByMe: row.isSent }
    }
    Component {
        id: deletedView
        DeletedMessage {
            message: root.message
            isSentByMe: row.isSent
            messageScope: root.bubbleScopes.messageScope
            messageStatusScope: root.bubbleScopes.messageStatusScope
            faceVerificationScope: faceScope
            messageOptionsOverlay: root.bubbleScopes.messageOptionsOverlay
        }
    }
    Component {
        id: timedOutView
        TimedOutMessage {
            message: root.message
            isSentByMe: row.isSent
            messageScope: root.bubbleScopes.messageScope
            messageStatusScope: root.bubbleScopes.messageStatusScope
            faceVerificationScope: faceScope
            messageOptionsOverlay: root.bubbleScopes.messageOptionsOverlay
        }
    }
    Component {
        id: textView
        TextMessageBubble {
            message: root.message
            isSentByMe: row.isSent
            modifiers: row.modifiers
            messageScope: root.bubbleScopes.messageScope
            messageStatusScope: root.bubbleScopes.messageStatusScope
            faceVerificationScope: faceScope
            quotedMessageNavigationScope: root.quotedMessageNavigationScope
            messageOptionsOverlay: root.bubbleScopes.messageOptionsOverlay
            rows: root.rows
            piece: root.piece
            pieces: root.pieces
            pieceText: root.pieceText
            pieceSpans: root.pieceSpans
            pieceFirstSpan: root.pieceFirstSpan
            pieceRightToLeft: root.pieceRightToLeft
        }
    }
    Component {
        id: barCardView
        BarMessage {
            message: root.message
            isSentByMe: false
            // A QVariantList, which is a JS array at run time but has no filter() for qmllint.
            modifiers: row.modifiers.filter(modifier => modifier.kind !== "bar") // qmllint disable type
            faceVerificationScope: faceScope
        }
    }
    // qmllint enable unqualified

    HoverHandler {
        enabled: row.hasContextMenu && row.isVisibleForUser
        onHoveredChanged: row.setPointerInside(hovered)
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: row.hasContextMenu && row.isVisibleForUser
        onTapped: eventPoint => {
            root.menuPosition = root.mapToItem(null, eventPoint.position.x, eventPoint.position.y)
            row.requestOptions()
        }
    }

    // Made when asked for, gone when closed.
    Component {
        id: infoDialogComponent
        MessageInfoDialog {
            onClosed: destroy()
        }
    }

    // The options menu is made when asked for and gone once closed: a menu in every row (a popup
    // with its list, background and shadow) would be held by each message the list shows. It
    // belongs to the row, which takes it along when the row goes.
    property MessageOptionsMenu optionsMenu: null

    function openOptionsMenu(options) {
        if (!root.optionsMenu)
            root.optionsMenu = menuComponent.createObject(root)
        if (root.optionsMenu)
            root.optionsMenu.openAt(options, root.menuPosition)
    }

    // qmllint disable unqualified
    Component {
        id: menuComponent
        MessageOptionsMenu {
            id: menu
            onOptionChosen: option => row.selectOption(option)
            onClosed: {
                if (root.optionsMenu === menu)
                    root.optionsMenu = null
                menu.destroy()
            }
        }
    }
    // qmllint enable unqualified
}
