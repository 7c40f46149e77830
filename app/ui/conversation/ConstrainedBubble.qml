import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Conversation

// The shell of every chat message: a speech bubble on the right (mine) or left (others), at most
// 500 wide, holding the sender's name (received group messages), the content and a footer with
// the delivery status of my message, the time and the message's indicators; a quoting message
// shows the quote header above its content. The scopes are
// given by the message row; a missing scope removes what depends on it.
//
// A long text is shown in several rows of the list, one bubble each, joined into one: a bubble
// joined to the one above it has no top edge, no sender and no quote header; one joined to the
// one below has no bottom edge, no footer and no nip. Joined bubbles take the whole width.
Item {
    id: root

    property bool isSentByMe: false
    default property alias content: contentHolder.data
    property string timeText
    property var modifiers: []
    property bool frameless: false
    property string quoteUuid
    property bool joinedAbove: false
    property bool joinedBelow: false

    property MessageScope messageScope: null
    property MessageStatusScope messageStatusScope: null
    property FaceVerificationScope faceVerificationScope: null
    property QuotedMessageNavigationScope quotedMessageNavigationScope: null
    property MessageOptionsOverlay messageOptionsOverlay: null

    readonly property real maximumContentWidth: 500
    // The width the content may take: 500, less when the row is narrower.
    readonly property real contentWidthLimit: Math.max(40, Math.min(maximumContentWidth, width - 2 * padding - 48))
    readonly property real padding: frameless ? 0 : 10

    signal expired()

    implicitHeight: bubble.height
    implicitWidth: bubble.width

    Rectangle {
        id: bubble
        objectName: "messageBubble"

        anchors.right: root.isSentByMe ? parent.right : undefined
        anchors.left: root.isSentByMe ? undefined : parent.left
        width: column.width + 2 * root.padding
        height: column.height + (root.joinedAbove ? 0 : root.padding) + (root.joinedBelow ? 0 : root.padding)
        radius: root.frameless ? 0 : Theme.shapes.medium
        color: root.frameless ? "transparent" : root.isSentByMe ? Theme.colors.primaryContainer : Theme.colors.surfaceContainerHigh

        // Square corners where the bubble goes on in the row above or below.
        Rectangle {
            visible: root.joinedAbove
            width: parent.width
            height: parent.radius
            color: bubble.color
        }
        Rectangle {
            visible: root.joinedBelow
            width: parent.width
            height: parent.radius
            anchors.bottom: parent.bottom
            color: bubble.color
        }

        // The nip at the bottom corner towards the sender's side.
        Rectangle {
            visible: !root.frameless && !root.joinedBelow
            width: 12
            height: 12
            color: bubble.color
            anchors.bottom: parent.bottom
            anchors.right: root.isSentByMe ? parent.right : undefined
            anchors.left: root.isSentByMe ? undefined : parent.left
            anchors.rightMargin: -4
            anchors.leftMargin: -4
            rotation: 45
            z: -1
        }

        Column {
            id: column

            x: root.padding
            y: root.joinedAbove ? 0 : root.padding
            spacing: 4
            width: root.joinedAbove || root.joinedBelow ? root.contentWidthLimit
                 : Math.min(root.contentWidthLimit,
                            Math.max(senderLoader.implicitWidth, quoteLoader.shownWidth, contentHolder.childrenRect.width,
                                     footer.implicitWidth))

            Loader {
                id: senderLoader
                width: parent.width
                active: root.messageScope !== null && !root.isSentByMe && root.messageScope.isGroupConversation && !root.joinedAbove
                // No room until the name is known.
                visible: status === Loader.Ready && (item as SenderLabel).text.length > 0
                // Qt 6.4's Loader refuses bound components, so this file is not bound: what follows reaches
                // the file's ids through its context, which qmllint cannot follow.
                // qmllint disable unqualified
                sourceComponent: SenderLabel {
                    senderId: root.messageScope ? root.messageScope.senderId : ""
                    width: column.width
                }
                // qmllint enable unqualified
            }

            // The quote header: only a message of the list's own conversation is quoted.
            Loader {
                id: quoteLoader
                readonly property real shownWidth: visible ? (item as QuotedMessagePreview).implicitWidth : 0
                width: parent.width
                active: root.quoteUuid.length > 0 && root.quotedMessageNavigationScope !== null && !root.joinedAbove
                visible: status === Loader.Ready && (item as QuotedMessagePreview).shown
                // qmllint disable unqualified
                sourceComponent: QuotedMessagePreview {
                    objectName: "quoteHeader"
                    width: column.width
                    quotedMessageId: root.quoteUuid
                    conversationId: root.quotedMessageNavigationScope ? root.quotedMessageNavigationScope.conversationId : ""
                    isFaceVerified: root.faceVerificationScope ? root.faceVerificationScope.isFaceVerified : false
                    onTapped: {
                        if (root.quotedMessageNavigationScope)
                            root.quotedMessageNavigationScope.navigateToQuote(root.quoteUuid)
                    }
                }
                // qmllint enable unqualified
            }

            Item {
                id: contentHolder
                width: childrenRect.width
                height: childrenRect.height
            }

            RowLayout {
                id: footer
                objectName: "bubbleFooter"
                visible: !root.joinedBelow
                spacing: 4
                anchors.right: parent.right

                Loader {
                    active: root.isSentByMe && root.messageStatusScope !== null
                    visible: active
                    Layout.preferredWidth: 14
                    Layout.preferredHeight: 14
                    // qmllint disable unqualified
                    sourceComponent: MessageStatusIcon {
                        objectName: "messageStatusIcon"
                        status: root.messageStatusScope ? root.messageStatusScope.status : 0
                    }
                    // qmllint enable unqualified
                }

                PlainLabel {
                    objectName: "messageTime"
                    text: root.timeText
                    font.pixelSize: 10
                    wrapMode: Text.NoWrap
                    // Small text: 0.75 keeps it at 4.5:1 on my bubble in the dark theme too.
                    color: Theme.withAlpha(Theme.colors.textOnSurface, 0.75)
                }

                Repeater {
                    model: root.modifiers
                    delegate: Loader {
                        id: indicator
                        required property var modelData
                        sourceComponent: modelData.kind === "bar" ? barIndicator : imageIndicator
                        // qmllint disable unqualified
                        Component {
                            id: barIndicator
                            BarModifierWidget {
                                burnAt: indicator.modelData.burnAt
                                isReadOnce: indicator.modelData.isReadOnce
                                isSentByMe: root.isSentByMe
                                onExpired: root.expired()
                            }
                        }
                        Component {
                            id: imageIndicator
                            Image {
                                readonly property string base: indicator.modelData.kind === "geofence" ? "geofence_indicator" : "fr_indicator"
                                source: "packages/tolvic_core/assets/images/" + base + (root.isSentByMe ? "_sent" : "") + ".svg"
                                sourceSize.width: 12
                                sourceSize.height: 12
                                // Out of the shared image cache, whose software textures outlive their window.
                                cache: false
                                width: 12
                                height: 12
                                Accessible.role: Accessible.Graphic
                                Accessible.name: indicator.modelData.kind === "geofence" ? qsTr("Geofence") : qsTr("Face verified")
                            }
                        }
                        // qmllint enable unqualified
                    }
                }
            }
        }

        // The options button, over the top corner towards the middle of the conversation.
        AbstractButton {
            objectName: "messageOptionsButton"
            visible: root.messageOptionsOverlay !== null
            enabled: visible && opacity > 0
            opacity: root.messageOptionsOverlay !== null && root.messageOptionsOverlay.visibility ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
            width: 24
            height: 20
            x: root.isSentByMe ? -width - 4 : bubble.width + 4
            y: 0
            focusPolicy: Qt.NoFocus
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Message options")
            background: Rectangle {
                radius: 6
                color: Theme.withAlpha(Theme.colors.surfaceContainerHighest, 0.8)
            }
            contentItem: Icon {
                glyph: Icons.moreVert
                size: 16
                color: Theme.withAlpha(Theme.colors.textOnSurface, 0.7)
            }
            onReleased: {
                if (root.messageOptionsOverlay)
                    root.messageOptionsOverlay.optionsRequested(mapToItem(null, width / 2, height))
            }
        }
    }
}
