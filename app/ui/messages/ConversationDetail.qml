import QtQuick
import Tolvic.Composer
import Tolvic.Groups
import Tolvic.Location
import Tolvic.Messages

// The detail pane of one open conversation: its view model lives as long as this view.
Item {
    id: root

    property string conversationId
    property ConversationsViewModel screen
    readonly property alias provider: detailProvider
    readonly property alias pane: conversationPane
    readonly property alias messageList: conversationPane.messageList
    // The header's back control (the one-pane layout).
    property alias showBack: conversationPane.showBack

    signal backRequested()
    readonly property alias attachments: paneAttachments

    ConversationDetailProvider {
        id: detailProvider
        conversationId: root.conversationId
        screen: root.screen
    }

    PaneAttachments {
        id: paneAttachments
        viewModel: detailProvider.viewModel
        onRecordingCancelled: conversationPane.cancelRecording()
        onRecordingSent: path => conversationPane.sendRecording(path)
        onGiphyChosen: conversationPane.openGifPicker()
    }

    ConversationMessages {
        id: conversationPane
        objectName: "conversationPane"
        anchors.fill: parent
        viewModel: detailProvider.viewModel
        groupInfoOverlay: Component { GroupInfoOverlay {} }
        onBackRequested: root.backRequested()
        attachmentMenuButton: paneAttachments.menuButton
        photoButton: paneAttachments.photoButton
        attachmentTray: paneAttachments.tray
        recorder: paneAttachments.recorder
        onFilesDropped: urls => paneAttachments.intake.dropFiles(urls)
        geofenceOverlay: Component { GeofenceOverlay {} }
    }
}
