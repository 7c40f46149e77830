import QtQuick
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// A save request or its answer, as a centred notice: its lines, and for the attachment's owner
// "Accept" and "Decline" until the request is answered.
NoticeCard {
    id: root

    property var message

    readonly property alias viewModel: request

    objectName: "requestMessage"
    contentWidth: Math.max(column.implicitWidth, 120)
    contentHeight: column.implicitHeight

    RequestMessageViewModel {
        id: request
        message: root.message
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 6

        PlainLabel {
            objectName: "requestTitle"
            Layout.fillWidth: true
            visible: request.unavailable || request.title.length > 0
            horizontalAlignment: Text.AlignHCenter
            text: request.unavailable ? "Message unavailable" : request.title
            font.pixelSize: Theme.typography.bodyMedium
            font.weight: Font.DemiBold
            font.italic: request.unavailable
        }
        PlainLabel {
            objectName: "requestSubtitle"
            Layout.fillWidth: true
            visible: !request.unavailable && request.subtitle.length > 0
            horizontalAlignment: Text.AlignHCenter
            text: request.subtitle
            font.pixelSize: Theme.typography.bodySmall
            font.italic: true
        }
        // Side by side where the widest card has room for both, else one above the other.
        GridLayout {
            id: buttons
            // Both buttons with their side-by-side padding (16 and 24), against the widest the
            // card's content gets: the row less the card's margins and padding.
            readonly property bool sideBySide: accept.implicitContentWidth + decline.implicitContentWidth + 2 * (16 + 24) + columnSpacing
                                               <= root.width - 64
            Layout.alignment: Qt.AlignHCenter
            visible: request.showsButtons
            columns: sideBySide ? 2 : 1
            columnSpacing: 8
            rowSpacing: 8

            FilledButton {
                id: accept
                objectName: "acceptRequestButton"
                text: "Accept"
                enabled: !request.isAnswering
                Layout.alignment: Qt.AlignHCenter
                // One above the other, closer round their icon and label: they fit the narrowest card.
                leftPadding: buttons.sideBySide ? 16 : 12
                rightPadding: buttons.sideBySide ? 24 : 12
                contentItem: Row {
                    spacing: 6
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: Icons.checkCircle
                        size: 18
                        color: Theme.dark ? "#81C995" : "#1E8E3E"
                    }
                    PlainLabel {
                        anchors.verticalCenter: parent.verticalCenter
                        text: accept.text
                        wrapMode: Text.NoWrap
                        font: accept.font
                        color: accept.shownContentColor
                        Accessible.ignored: true
                    }
                }
                onClicked: request.onAccept()
            }
            FilledButton {
                id: decline
                objectName: "declineRequestButton"
                text: "Decline"
                enabled: !request.isAnswering
                Layout.alignment: Qt.AlignHCenter
                // One above the other, closer round their icon and label: they fit the narrowest card.
                leftPadding: buttons.sideBySide ? 16 : 12
                rightPadding: buttons.sideBySide ? 24 : 12
                contentItem: Row {
                    spacing: 6
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: Icons.cancel
                        size: 18
                        color: Theme.dark ? "#F28B82" : "#D93025"
                    }
                    PlainLabel {
                        anchors.verticalCenter: parent.verticalCenter
                        text: decline.text
                        wrapMode: Text.NoWrap
                        font: decline.font
                        color: decline.shownContentColor
                        Accessible.ignored: true
                    }
                }
                onClicked: request.onDecline()
            }
        }
    }
}
