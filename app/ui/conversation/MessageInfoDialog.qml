import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// "Message Info": for one of the user's own messages, each recipient user's overall status,
// expandable to the status of each of the user's devices; updates while it is open.
AlertDialog {
    id: root

    property string messageId

    objectName: "messageInfoDialog"
    title: "Message Info"
    width: Math.min(420 + 48, (parent ? parent.width : 468) - 32)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function statusColor(status) {
        switch (status) {
        case 1: return Theme.dark ? "#81C784" : "#2E7D32"
        case 2: return Theme.colors.primary
        case 3: return Theme.colors.error
        default: return Theme.colors.textOnSurfaceVariant
        }
    }

    // The view model lives as long as the dialog is open.
    contentItem: Loader {
        active: root.opened || root.visible
        sourceComponent: root.infoContent
    }

    // Qt 6.4's Loader refuses bound components, so this file is not bound: what follows reaches
    // the file's ids through its context, which qmllint cannot follow.
    // qmllint disable unqualified
    // Outside the deferred contentItem, whose ids would be made at once.
    readonly property Component infoContent: ColumnLayout {
        id: column
        spacing: 0
        // The users whose devices are shown: rows stay open while their statuses change.
        property var expandedUsers: ({})

        MessageInfoViewModel {
            id: info
            messageId: root.messageId
        }

        PlainLabel {
            objectName: "noRecipients"
            visible: info.recipients.length === 0
            Layout.fillWidth: true
            text: "No recipient data available"
            color: Theme.colors.textOnSurfaceVariant
        }

        ListView {
            id: recipients
            objectName: "messageInfoList"
            visible: info.recipients.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 420)
            clip: true
            interactive: contentHeight > height
            model: info.recipients
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Recipients")
            ScrollBar.vertical: ScrollBar {}

            delegate: Column {
                id: recipient
                required property var modelData
                readonly property bool expanded: column.expandedUsers[recipient.modelData.userId] === true
                width: ListView.view.width

                ItemDelegate {
                    width: parent.width
                    height: 56
                    Accessible.role: Accessible.Button
                    Accessible.name: recipient.modelData.name + ", " + recipient.modelData.statusText
                    onClicked: {
                        const users = Object.assign({}, column.expandedUsers)
                        users[recipient.modelData.userId] = !recipient.expanded
                        column.expandedUsers = users
                    }
                    contentItem: RowLayout {
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            PlainLabel {
                                Layout.fillWidth: true
                                text: Emoji.label(recipient.modelData.name)
                                wrapMode: Text.NoWrap
                                elide: Text.ElideRight
                                font.pixelSize: Theme.typography.bodyLarge
                                Accessible.ignored: true
                            }
                            PlainLabel {
                                text: recipient.modelData.statusText
                                wrapMode: Text.NoWrap
                                font.pixelSize: Theme.typography.bodyMedium
                                color: root.statusColor(recipient.modelData.status)
                                Accessible.ignored: true
                            }
                        }
                        Icon {
                            glyph: recipient.expanded ? Icons.expandLess : Icons.expandMore
                        }
                    }
                }

                Repeater {
                    model: recipient.expanded ? recipient.modelData.devices : []
                    delegate: ColumnLayout {
                        id: device
                        required property var modelData
                        x: 32
                        width: recipient.width - 32
                        spacing: 0
                        Accessible.role: Accessible.StaticText
                        Accessible.name: device.modelData.label + ", " + device.modelData.statusText
                        PlainLabel {
                            Layout.fillWidth: true
                            text: device.modelData.label
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                            font.pixelSize: Theme.typography.bodyMedium
                            Accessible.ignored: true
                        }
                        PlainLabel {
                            Layout.bottomMargin: 8
                            text: device.modelData.statusText
                            wrapMode: Text.NoWrap
                            font.pixelSize: Theme.typography.bodySmall
                            color: Theme.colors.textOnSurfaceVariant
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }
    // qmllint enable unqualified

    actions: [
        TextButton {
            objectName: "closeMessageInfo"
            text: "Close"
            onClicked: root.close()
        }
    ]
}
