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
    width: window ? Math.min(Math.max(window.width / 2, 600), window.height) : 600
    height: window ? Math.min(Math.max(window.height * 0.9, 600), window.height) : 600
    padding: 16
    topPadding: 8
    Overlay.modal: Rectangle { color: Theme.withAlpha(Theme.colors.scrim, 0.32) }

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
        radius: 28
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
        Button {
            objectName: "createGroupButton"
            Layout.topMargin: 16
            text: "Create Group"
            flat: true
            font.capitalization: Font.MixedCase
            Accessible.name: text
            onClicked: {
                root.close()
                root.createGroupRequested()
            }
        }
        RoundButton {
            objectName: "closeButton"
            Layout.topMargin: 16
            Layout.rightMargin: 16
            flat: true
            text: Icons.close
            font.family: Theme.iconFontFamily
            font.pixelSize: 20
            Accessible.name: "Close"
            onClicked: root.close()
        }
    }

    contentItem: ColumnLayout {
        spacing: 0

        TextField {
            id: search
            objectName: "newConversationSearch"
            Layout.fillWidth: true
            placeholderText: "Search contacts..."
            selectByMouse: true
            font.family: Theme.fontFamily
            Accessible.name: placeholderText
            onTextEdited: newConversation.updateSearchText(text)
            background: Rectangle {
                implicitHeight: 48
                radius: 24
                color: "transparent"
                border.width: search.activeFocus ? 2 : 1
                border.color: search.activeFocus ? Theme.colors.primary : Theme.colors.outline
            }
            leftPadding: 16
            rightPadding: 16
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
            Layout.fillWidth: true
            Layout.fillHeight: true
            filter: newConversation.searchText
            tappable: true
            enabled: !newConversation.isLoading
            onUserTapped: userId => newConversation.openConversation(userId)
        }
    }
}
