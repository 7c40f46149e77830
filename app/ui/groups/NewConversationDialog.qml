import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Groups

// "New Conversation": the contacts, searchable; a click on one opens the one-to-one
// conversation with that contact. "Create Group" hands over to the create-group dialog. Made
// when opened and destroyed when closed, with its view model.
Dialog {
    id: root

    // The conversation to select in the messages screen.
    signal conversationChosen(string conversationId)
    signal createGroupRequested()

    readonly property alias viewModel: newConversation
    readonly property Item window: Overlay.overlay

    title: "New Conversation"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    // Half the window's width and 90 % of its height, each at least 600 and at most the window's
    // height; in a window too small for that, the window's edges still show around it.
    readonly property int edgeMargin: 24
    width: window ? Math.min(Math.max(window.width / 2, 600), window.height, window.width - 2 * edgeMargin) : 600
    height: window ? Math.min(Math.max(window.height * 0.9, 600), window.height - 2 * edgeMargin) : 600
    padding: 16
    topPadding: 8
    Overlay.modal: Rectangle { color: Theme.withAlpha(Theme.colors.scrim, Theme.scrimOpacity) }

    NewConversationViewModel {
        id: newConversation
        onConversationOpened: conversationId => {
            root.close()
            root.conversationChosen(conversationId)
        }
    }

    onClosed: {
        newConversation.close()
        root.destroy()
    }

    background: Rectangle {
        color: Theme.colors.surfaceContainerHigh
        radius: Theme.shapes.extraLarge
    }

    header: RowLayout {
        spacing: 8
        PlainLabel {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 16
            text: root.title
            wrapMode: Text.NoWrap
            font.pixelSize: Theme.typography.titleMedium
            font.weight: Font.Medium
        }
        TextButton {
            objectName: "createGroupButton"
            Layout.topMargin: 16
            text: "Create Group"
            onClicked: {
                root.close()
                root.createGroupRequested()
            }
        }
        IconButton {
            objectName: "closeButton"
            Layout.topMargin: 16
            Layout.rightMargin: 16
            glyph: Icons.close
            iconSize: 20
            Accessible.name: "Close"
            onClicked: root.close()
        }
    }

    // The list hands typing to the search field, by its id.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 0

        SearchField {
            id: search
            objectName: "newConversationSearch"
            Layout.fillWidth: true
            glyph: Icons.search
            placeholderText: "Search contacts..."
            onTextEdited: newConversation.updateSearchText(text)
        }

        Item { Layout.preferredHeight: 8 }

        ProgressBar {
            objectName: "openingProgress"
            visible: newConversation.isLoading
            indeterminate: true
            Layout.fillWidth: true
            Layout.preferredHeight: 2
            Accessible.name: qsTr("Opening the conversation")
        }
        Item {
            visible: newConversation.isLoading
            Layout.preferredHeight: 10
        }

        UserList {
            objectName: "newConversationList"
            typingTarget: search
            Layout.fillWidth: true
            Layout.fillHeight: true
            filter: newConversation.searchText
            tappable: true
            enabled: !newConversation.isLoading
            onUserTapped: userId => newConversation.openConversation(userId)
        }
    }
}
