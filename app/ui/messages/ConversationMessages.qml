import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvic.Components
import Tolvic.Composer
import Tolvic.Conversation
import Tolvic.Messages

// The open conversation: its header (picture, title, call buttons, options), the message list,
// the pending attachments, the reply strip and the composer row, which depends on the input
// mode. Carries out the conversation options after their dialogs.
Item {
    id: root

    property ConversationMessagesViewModel viewModel
    readonly property alias messageList: list
    readonly property alias pane: paneController
    readonly property alias composer: composerLoader

    // Filled by the parts that bring them: the attachment menu and photo buttons and the tray,
    // the voice recorder (its `cancelled()` and `recorded(path)`), the geofence chooser (its
    // `geofenceSelected(geofence)`) and the group information overlay.
    property Component attachmentMenuButton: null
    property Component photoButton: null
    property Component attachmentTray: null
    property Component recorder: null
    property Component geofenceOverlay: null
    property Component groupInfoOverlay: null

    readonly property int inputMode: viewModel ? viewModel.inputMode : ConversationMessagesViewModel.NoInput
    // A back control at the start of the header (where the pane fills the window).
    property bool showBack: false
    // The narrowest message field that keeps the composer's action icons on its line.
    readonly property real minimumFieldWidth: 280

    signal backRequested()

    // Files dropped while the composer takes text, for the attachment intake.
    signal filesDropped(var urls)

    // The attachment menu's "Giphy": the GIF picker, whose choice is sent at once.
    function openGifPicker() { gifPicker.open() }

    // The voice recorder's two ends.
    function cancelRecording() { root.viewModel.updateInputMode(ConversationMessagesViewModel.NormalInput) }
    function sendRecording(path) { root.viewModel.sendAudioRecordingFile(path) }

    ConversationPaneController {
        id: paneController
        viewModel: root.viewModel
    }

    // The drop highlight, over everything the pane shows.
    Rectangle {
        objectName: "dropHighlight"
        anchors.fill: parent
        z: 5
        color: paneController.isDragActive ? Theme.withAlpha(Theme.colors.primaryContainer, 0.18) : "transparent"
        border.width: paneController.isDragActive ? 1.5 : 0
        border.color: Theme.colors.primary
        Behavior on color { ColorAnimation { duration: 120 } }
        Accessible.ignored: true
    }

    DropArea {
        anchors.fill: parent
        onEntered: paneController.dragEntered()
        onExited: paneController._setDragActive(false)
        onDropped: drop => {
            if (root.inputMode === ConversationMessagesViewModel.NormalInput && drop.hasUrls) {
                drop.accept(Qt.CopyAction)
                root.filesDropped(drop.urls)
            }
            paneController._setDragActive(false)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- header ----
        Rectangle {
            id: header
            objectName: "conversationHeader"
            Layout.fillWidth: true
            implicitHeight: Math.max(64, headerRow.implicitHeight + 16)
            color: Theme.colors.surface

            RowLayout {
                id: headerRow
                readonly property bool offersCalls: root.viewModel !== null && !root.viewModel.isGroupConversation
                // What the title would keep on one line with the back button, the picture and the
                // actions (40-wide buttons, 12 apart): where that would cut it short (less than 120,
                // and less than it needs), the actions close up on a line below it. Before the pane
                // has its width nothing is decided, so the list below does not shrink and grow again.
                readonly property real titleRoomBesideActions: header.width - anchors.leftMargin - anchors.rightMargin
                                                               - (root.showBack ? 40 + 12 : 0) - 48 - 12
                                                               - (offersCalls ? 3 * 40 + 2 * 12 : 40) - 12
                readonly property bool actionsBelowTitle: header.width > 0 && titleRoomBesideActions < Math.min(conversationTitle.implicitWidth, 120)
                anchors.fill: parent
                anchors.leftMargin: root.showBack ? 4 : 16
                anchors.rightMargin: 8
                spacing: actionsBelowTitle ? 8 : 12

                IconButton {
                    objectName: "backButton"
                    visible: root.showBack
                    glyph: Icons.arrowBack
                    iconColor: Theme.colors.textOnSurface
                    Accessible.name: qsTr("Back")
                    onClicked: root.backRequested()
                }

                Loader {
                    Layout.preferredWidth: 48
                    Layout.preferredHeight: 48
                    // Without a picture: the conversation's placeholder, for one-to-one ones too.
                    sourceComponent: root.viewModel && root.viewModel.hasProfilePicture && !root.viewModel.isGroupConversation
                                     && root.viewModel.otherUserId.length > 0 ? userAvatar : conversationAvatar
                    // The loaders of this file make their items in a context of their own, which
                    // this Qt refuses for bound components: the components here stay unbound and
                    // reach the pane through its ids.
                    // qmllint disable unqualified
                    Component {
                        id: conversationAvatar
                        ConversationAvatar {
                            conversationId: root.viewModel ? root.viewModel.conversationId : ""
                            logoId: root.viewModel && root.viewModel.hasProfilePicture ? root.viewModel.profilePicture : ""
                            radiusValue: 24
                            placeholderColor: Theme.colors.surfaceContainerHighest
                            placeholderIconColor: Theme.colors.textOnSurfaceVariant
                            placeholderNamed: true
                        }
                    }
                    Component {
                        id: userAvatar
                        UserAvatar {
                            userId: root.viewModel.otherUserId
                            profilePictureId: root.viewModel.profilePicture
                            radiusValue: 24
                        }
                    }
                    // qmllint enable unqualified
                }

                // The title, and beside it (below it in a narrow pane) the calls and the options.
                GridLayout {
                    id: titleAndActions
                    Layout.fillWidth: true
                    columns: headerRow.actionsBelowTitle ? 1 : 2
                    columnSpacing: 12
                    rowSpacing: 0

                    PlainLabel {
                        id: conversationTitle
                        objectName: "conversationTitle"
                        Layout.fillWidth: true
                        text: Emoji.label(root.viewModel ? root.viewModel.title : "")
                        wrapMode: Text.NoWrap
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        font.pixelSize: Theme.typography.titleMedium
                        font.weight: Font.Medium
                        Accessible.role: Accessible.Heading
                    }

                    RowLayout {
                        id: headerActions
                        objectName: "conversationActions"
                        Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                        spacing: headerRow.actionsBelowTitle ? 0 : 12

                        IconButton {
                            objectName: "voiceCallButton"
                            visible: headerRow.offersCalls
                            glyph: Icons.call
                            Accessible.name: "Voice call"
                            ToolTip.text: "Voice call"
                            ToolTip.visible: hovered
                            onClicked: root.viewModel.startCallWith(0)
                        }
                        IconButton {
                            objectName: "videoCallButton"
                            visible: headerRow.offersCalls
                            glyph: Icons.videocam
                            Accessible.name: "Video call"
                            ToolTip.text: "Video call"
                            ToolTip.visible: hovered
                            onClicked: root.viewModel.startCallWith(1)
                        }
                        IconButton {
                            id: optionsButton
                            objectName: "conversationOptionsButton"
                            glyph: Icons.moreVert
                            enabled: root.viewModel !== null && root.viewModel.conversationOptions.length > 0
                            Accessible.name: qsTr("Conversation options")
                            onClicked: optionsMenu.popup(optionsButton, 0, optionsButton.height)
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.colors.outlineVariant
        }

        MessageList {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            conversationId: root.viewModel ? root.viewModel.conversationId : ""
            conversation: root.viewModel
        }

        // ---- pending attachments, reply strip, composer ----
        Loader {
            objectName: "attachmentTray"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            active: root.viewModel !== null && root.viewModel.attachmentCount > 0 && root.attachmentTray !== null
            visible: active
            sourceComponent: root.attachmentTray
        }

        Loader {
            id: replyLoader
            readonly property bool shown: item !== null && (item as ReplyPreview).shown
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: shown ? 8 : 0
            active: root.viewModel !== null && root.viewModel.quotedMessageId.length > 0
            visible: active && shown
            sourceComponent: replyComponent
        }
        // qmllint disable unqualified
        Component {
            id: replyComponent
            ReplyPreview {
                objectName: "replyPreview"
                quotedMessageId: root.viewModel.quotedMessageId
                conversationId: root.viewModel.conversationId
                isFaceVerified: paneController.isFaceVerified
                onCancelled: root.viewModel.setQuotedMessageId("")
            }
        }
        // qmllint enable unqualified

        // The field (or the recorder) and the action icons beside it; where the pane is too narrow
        // for both on one line, the icons go below the field, which keeps the pane's whole width.
        GridLayout {
            id: composerRow
            objectName: "composerRow"
            // The pane's width inside the row's margins (the row's own width follows what it holds).
            readonly property real available: root.width - 2 * Layout.margins
            readonly property bool actionsBeside: available - composerActions.implicitWidth - columnSpacing >= root.minimumFieldWidth
            Layout.fillWidth: true
            Layout.margins: 12
            visible: root.inputMode !== ConversationMessagesViewModel.NoInput
            columns: actionsBeside ? 2 : 1
            columnSpacing: 4
            rowSpacing: 4

            Loader {
                id: composerLoader
                Layout.fillWidth: true
                sourceComponent: root.inputMode === ConversationMessagesViewModel.NormalInput ? chatInput
                               : root.inputMode === ConversationMessagesViewModel.AudioRecordInput ? root.recorder
                               : null
            }

            // On as many lines as the pane's width needs (two only just above the one-pane width).
            GridLayout {
                id: composerActions
                objectName: "composerActions"
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                columns: Math.max(1, Math.floor((composerRow.available + columnSpacing) / (burnButton.implicitWidth + columnSpacing)))
                // Each icon has room of its own around it: 2 apart, all five fit one line from a
                // 640-wide window.
                columnSpacing: 2
                rowSpacing: 4

                Loader {
                    active: root.inputMode === ConversationMessagesViewModel.NormalInput && root.attachmentMenuButton !== null
                    visible: active
                    sourceComponent: root.attachmentMenuButton
                }
                Loader {
                    active: root.inputMode === ConversationMessagesViewModel.NormalInput && root.photoButton !== null
                    visible: active
                    sourceComponent: root.photoButton
                }
                IndicatorButton {
                    id: burnButton
                    objectName: "burnAfterReadingButton"
                    source: "packages/tolvic_core/assets/images/bar.svg"
                    on: root.viewModel !== null && root.viewModel.hasBurnDuration
                    label: "Burn After Reading"
                    onClicked: {
                        if (root.viewModel.hasBurnDuration)
                            root.viewModel.setBurnDurationIndex(-1)
                        else
                            burnDialog.open()
                    }
                }
                IndicatorButton {
                    objectName: "geofenceButton"
                    source: "packages/tolvic_core/assets/images/geofence_indicator_sent.svg"
                    on: root.viewModel !== null && root.viewModel.hasGeofence
                    label: "Geofence"
                    enabled: on || root.geofenceOverlay !== null
                    onClicked: {
                        if (root.viewModel.hasGeofence)
                            root.viewModel.clearGeofence()
                        else if (root.geofenceOverlay !== null)
                            geofenceDialog.open()
                    }
                }
                IndicatorButton {
                    objectName: "frModeButton"
                    source: "packages/tolvic_core/assets/images/fr_indicator2.svg"
                    on: root.viewModel !== null && root.viewModel.isFaceVerifiedChannel
                    label: "FR Mode"
                    onClicked: root.viewModel.toggleChannel()
                }
            }
        }
    }

    // qmllint disable unqualified
    Component {
        id: chatInput
        ChatInput {
            id: input
            objectName: "chatInput"
            conversationId: root.viewModel.conversationId
            isGroup: root.viewModel.isGroupConversation
            hasAttachments: root.viewModel.attachmentCount > 0
            busy: root.viewModel.isSending
            recorderAvailable: root.recorder !== null
            onSubmitted: (text, mentions) => root.viewModel.submitComposer(text, mentions)
            Connections {
                target: root.viewModel
                function onSendMessageFinished(textSent) { input.sendFinished(textSent) }
            }
        }
    }
    // qmllint enable unqualified

    Connections {
        target: list.controller
        function onFaceVerificationChanged(verified) { paneController.isFaceVerified = verified }
    }

    // ---- the options menu and its dialogs ----
    PopupMenu {
        id: optionsMenu
        objectName: "conversationOptionsMenu"
        Repeater {
            model: root.viewModel ? root.viewModel.conversationOptions : []
            // Unbound, as every component of this file (see the loaders above).
            // qmllint disable unqualified
            delegate: MenuItem {
                id: optionItem
                required property var modelData
                objectName: "conversationOption" + modelData.option
                text: modelData.label
                // No check mark or arrow images: Qt 6.4 leaks their textures.
                indicator: null
                arrow: null
                Accessible.name: modelData.label
                onTriggered: root.runOption(optionItem.modelData.option)
            }
            // qmllint enable unqualified
        }
    }

    // The group information overlay is a dialog of its own, made for this conversation each time
    // (it removes itself when closed).
    function openGroupInfo() {
        if (root.groupInfoOverlay === null || !root.viewModel)
            return
        // A template popup: with the controls imported, `Popup` is the style's own, which the
        // overlay (a dialog) is not.
        (root.groupInfoOverlay.createObject(root, { conversationId: root.viewModel.conversationId }) as T.Popup).open()
    }

    function runOption(option) {
        paneController.optionSelected(option)
        switch (option) {
        case 0: leaveDialog.open(); break
        case 1: root.openGroupInfo(); break
        case 2: if (paneController.canShowUserInfo()) userInfoDialog.open(); break
        case 3: deleteConversationDialog.open(); break
        case 4: deleteGroupDialog.open(); break
        case 5: clearDialog.open(); break
        }
    }

    AlertDialog {
        id: clearDialog
        objectName: "clearConversationDialog"
        title: "Clear Conversation"
        width: Math.max(280, Math.min(420, root.width - 32))
        contentItem: ColumnLayout {
            PlainLabel {
                Layout.fillWidth: true
                text: "What would you like to clear?"
                color: Theme.colors.textOnSurfaceVariant
            }
        }
        actions: [
            TextButton {
                text: "Cancel"
                onClicked: clearDialog.close()
            },
            TextButton {
                text: "For Me"
                onClicked: {
                    clearDialog.close()
                    paneController.clearConversation(false)
                }
            },
            TextButton {
                visible: root.viewModel !== null && (root.viewModel.isAdmin || !root.viewModel.isGroupConversation)
                text: "For Everyone"
                contentColor: Theme.colors.error
                onClicked: {
                    clearDialog.close()
                    paneController.clearConversation(true)
                }
            }
        ]
    }

    AlertDialog {
        id: deleteGroupDialog
        objectName: "deleteGroupDialog"
        title: "Delete Group"
        width: Math.max(280, Math.min(420, root.width - 32))
        contentItem: ColumnLayout {
            PlainLabel {
                Layout.fillWidth: true
                text: "Are you sure you want to delete this group? All members will be removed and this action cannot be undone."
                color: Theme.colors.textOnSurfaceVariant
            }
        }
        actions: [
            TextButton {
                text: "Cancel"
                onClicked: deleteGroupDialog.close()
            },
            TextButton {
                text: "Delete"
                contentColor: Theme.colors.error
                onClicked: {
                    deleteGroupDialog.close()
                    paneController.deleteGroup()
                }
            }
        ]
    }

    AlertDialog {
        id: deleteConversationDialog
        objectName: "deleteConversationDialog"
        title: "Delete Conversation"
        width: Math.max(280, Math.min(420, root.width - 32))
        contentItem: ColumnLayout {
            PlainLabel {
                Layout.fillWidth: true
                text: "Are you sure you want to delete this conversation? This action cannot be undone."
                color: Theme.colors.textOnSurfaceVariant
            }
        }
        actions: [
            TextButton {
                text: "Cancel"
                onClicked: deleteConversationDialog.close()
            },
            TextButton {
                text: "Delete"
                contentColor: Theme.colors.error
                onClicked: {
                    deleteConversationDialog.close()
                    paneController.deleteConversation()
                }
            }
        ]
    }

    AlertDialog {
        id: leaveDialog
        objectName: "leaveGroupDialog"
        title: "Leave Group"
        width: Math.max(280, Math.min(420, root.width - 32))
        onAboutToShow: clearMine.checked = false
        // The check box is read by id from the dialog's handlers.
        contentItem: ColumnLayout { // qmllint disable deferred-property-id
            spacing: 8
            PlainLabel {
                Layout.fillWidth: true
                text: "Are you sure you want to leave this group?"
                color: Theme.colors.textOnSurfaceVariant
            }
            CheckBox {
                id: clearMine
                objectName: "clearMyMessages"
                text: "Clear My Messages"
                font.family: Theme.fontFamily
                Accessible.name: "Clear My Messages"
                // A box of our own: Qt 6.4 leaks the texture of the style's check mark image.
                indicator: Rectangle {
                    implicitWidth: 18
                    implicitHeight: 18
                    x: clearMine.leftPadding
                    y: (clearMine.height - height) / 2
                    radius: 2
                    color: clearMine.checked ? Theme.colors.primary : "transparent"
                    border.width: 2
                    border.color: clearMine.checked ? Theme.colors.primary : Theme.colors.outline
                    Icon {
                        anchors.centerIn: parent
                        visible: clearMine.checked
                        glyph: Icons.check
                        size: 16
                        color: Theme.colors.textOnPrimary
                    }
                }
            }
        }
        actions: [
            TextButton {
                text: "No"
                onClicked: leaveDialog.close()
            },
            TextButton {
                text: "Yes"
                onClicked: {
                    const clearMessages = clearMine.checked
                    leaveDialog.close()
                    paneController.leaveGroup(clearMessages)
                }
            }
        ]
    }

    GifPickerSheet {
        id: gifPicker
        onPicked: giphyId => {
            if (root.viewModel)
                root.viewModel.sendGiphy(giphyId)
        }
    }

    BarOverlay {
        id: burnDialog
        labels: root.viewModel ? root.viewModel.burnDurationLabels : []
        onSelected: index => root.viewModel.setBurnDurationIndex(index)
    }

    UserInfoOverlay {
        id: userInfoDialog
        otherUserId: root.viewModel ? root.viewModel.otherUserId : ""
    }

    Popup {
        id: geofenceDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        Overlay.modal: Rectangle {
            color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
        }
        // At most 950 × 720.
        width: Math.min(950, (parent ? parent.width : 998) - 48)
        height: Math.min(720, (parent ? parent.height : 768) - 48)
        padding: 0
        background: Rectangle {
            radius: Theme.shapes.extraLarge
            color: Theme.colors.surfaceContainerHigh
        }
        // The loaded chooser's signals are taken by id below.
        contentItem: Loader { // qmllint disable deferred-property-id
            id: geofenceLoader
            // Kept until the dialog has gone, so that its going can be waited for.
            active: geofenceDialog.visible
            sourceComponent: root.geofenceOverlay
        }
        Connections {
            target: geofenceLoader.item
            ignoreUnknownSignals: true
            function onGeofenceSelected(geofence) {
                root.viewModel.setGeofence(geofence)
                geofenceDialog.close()
            }
            function onCloseRequested() { geofenceDialog.close() }
        }
    }
}
