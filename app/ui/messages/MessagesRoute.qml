import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.ConversationList
import Tolvic.Groups
import Tolvic.Messages

// The main screen of a signed-in user: the conversations sidebar (search, list, navigation bar)
// and the open conversation. Escape or the back arrow closes the conversation.
Page {
    id: root

    property ConversationsViewModel viewModel: null
    readonly property alias controller: detailController
    // The conversation the detail pane shows; changed only while no detail exists.
    property string openConversationId
    // Toasts stay above the navigation bar.
    readonly property real toastBottomInset: Theme.navigationBarHeight

    signal backRequested()

    background: Rectangle { color: Theme.colors.surface }

    NetworkState {
        id: networkState
    }

    // While the network is away, one line above both panes says so: kept messages show
    // "Sending" until it is back.
    header: Rectangle {
        objectName: "offlineBanner"
        visible: networkState.offline
        implicitHeight: visible ? offlineText.implicitHeight + 12 : 0
        color: Theme.colors.errorContainer
        Accessible.role: Accessible.AlertMessage
        Accessible.name: offlineText.text

        PlainLabel {
            id: offlineText
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignHCenter
            text: "No network connection"
            color: Theme.colors.textOnErrorContainer
            Accessible.ignored: true
        }
    }

    MasterDetailController {
        id: detailController
    }

    EscapeKeyHook {
        overlay: root.Overlay.overlay
        onEscapePressed: {
            if (root.viewModel)
                root.viewModel.unselectConversation()
        }
    }

    // A conversation keeps its detail (and view model) while it stays selected; another one
    // gets a new detail.
    function applySelection() {
        if (!root.viewModel || !root.viewModel.hasSelection) {
            detailController.clearDetail()
            root.openConversationId = ""
            return
        }
        const id = root.viewModel.selectedConversationId
        if (id === root.openConversationId && detailController.detail !== null)
            return
        detailController.clearDetail()
        root.openConversationId = id
        detailController.showDetail(detailComponent)
    }

    Connections {
        target: root.viewModel
        function onStateChanged() { root.applySelection() }
    }

    // The new-conversation dialog; its "Create Group" opens the create-group dialog. Either
    // selects the conversation it ends with.
    function openNewConversation() {
        const dialog = newConversationComponent.createObject(root) as NewConversationDialog
        dialog.conversationChosen.connect(root.selectFromDialog)
        dialog.createGroupRequested.connect(root.openCreateGroup)
        dialog.open()
    }
    function openCreateGroup() {
        const dialog = createGroupComponent.createObject(root) as CreateGroupDialog
        dialog.conversationChosen.connect(root.selectFromDialog)
        dialog.open()
    }
    function selectFromDialog(conversationId) {
        if (root.viewModel)
            root.viewModel.selectConversation(conversationId)
    }
    Component {
        id: newConversationComponent
        NewConversationDialog {
            Overlay.modal: Rectangle {
                color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity)
                Accessible.role: Accessible.Button
                Accessible.name: "Dismiss new conversation dialog"
            }
        }
    }
    Component {
        id: createGroupComponent
        CreateGroupDialog {}
    }
    Component.onCompleted: applySelection()

    // The layout's loaders make the detail and the master, outside this file's context: they stay
    // unbound and reach this file's objects through its ids.
    // qmllint disable unqualified
    Component {
        id: detailComponent
        ConversationDetail {
            objectName: "conversationDetail"
            conversationId: root.openConversationId
            screen: root.viewModel
            // One bar in one pane: the conversation's header, with the back arrow.
            showBack: !layout.twoPane
            onBackRequested: layout.goBack()
        }
    }
    // qmllint enable unqualified

    StatefulMasterDetailLayout {
        id: layout
        objectName: "masterDetail"
        anchors.fill: parent
        controller: detailController
        breakpoint: 600
        masterWidth: 400
        emptyDetail: Component { Item {} }
        detailHasOwnBar: true
        // The back arrow of the one-pane layout closes the conversation through the view model.
        Component.onCompleted: layout.onBack = function() {
            if (root.viewModel)
                root.viewModel.unselectConversation()
        }
        // qmllint disable unqualified
        master: Component {
            ColumnLayout {
                spacing: 0

                // As high as the conversation's header beside it and the other screens' headers.
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 8
                    spacing: 8

                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 48
                        radius: 32
                        color: "transparent"
                        border.width: searchField.activeFocus ? 2 : 1
                        border.color: searchField.activeFocus ? Theme.colors.primary : Theme.colors.outline

                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            spacing: 8

                            Icon {
                                glyph: Icons.search
                                size: 20
                            }
                            TextField {
                                id: searchField
                                objectName: "searchField"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                placeholderText: "Searching for someone?"
                                maximumLength: 50
                                background: null
                                leftPadding: 0
                                rightPadding: 0
                                topPadding: 0
                                bottomPadding: 0
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.typography.bodyLarge
                                color: Theme.colors.textOnSurface
                                placeholderTextColor: Theme.colors.textOnSurfaceVariant
                                selectByMouse: true
                                Accessible.name: "Searching for someone?"
                                Component.onCompleted: text = root.viewModel ? root.viewModel.searchQuery : ""
                                onTextEdited: {
                                    if (root.viewModel)
                                        root.viewModel.changeSearchQuery(text)
                                }
                            }
                        }
                    }

                    IconButton {
                        objectName: "newConversationButton"
                        glyph: Icons.message
                        Accessible.name: "New conversation"
                        toolTip: "New conversation"
                        onClicked: root.openNewConversation()
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.colors.outlineVariant
                }

                ConversationList {
                    objectName: "conversationListArea"
                    typingTarget: searchField
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    selectedConversationId: root.viewModel ? root.viewModel.selectedConversationId : ""
                    searchQuery: root.viewModel ? root.viewModel.searchQuery : ""
                    emptyState: Component {
                        Item {
                            ColumnLayout {
                                objectName: "noConversations"
                                anchors.centerIn: parent
                                spacing: 8

                                Icon {
                                    Layout.alignment: Qt.AlignHCenter
                                    glyph: Icons.chatBubbleOutline
                                    size: 64
                                    opacity: 0.3
                                    color: Theme.colors.textOnSurface
                                }
                                PlainLabel {
                                    Layout.alignment: Qt.AlignHCenter
                                    text: "No conversations"
                                    wrapMode: Text.NoWrap
                                    font.pixelSize: Theme.typography.titleMedium
                                    opacity: 0.6
                                }
                                PlainLabel {
                                    Layout.alignment: Qt.AlignHCenter
                                    horizontalAlignment: Text.AlignHCenter
                                    text: "Start a conversation to see it here"
                                    opacity: 0.5
                                }
                            }
                        }
                    }
                    onConversationSelected: conversationId => {
                        if (root.viewModel)
                            root.viewModel.selectConversation(conversationId)
                    }
                }

                AppBottomNavigationBar {
                    objectName: "bottomNavigationBar"
                    Layout.fillWidth: true
                    currentIndex: 0
                }
            }
        }
        // qmllint enable unqualified
    }

    // The face-enrolment gate, the upper layer.
    FaceEnrollmentOverlay {
        anchors.fill: parent
        viewModel: root.viewModel
    }
}
