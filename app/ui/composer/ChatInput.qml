pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvic.Components
import Tolvic.Composer

// The composer's text field: Enter sends, Shift+Enter breaks the line; in a group "@" offers the
// members to mention (arrows pick, Enter or Tab insert, Escape closes); the emoji button opens
// the picker; the record-or-send button sends, or starts a voice recording on an empty field.
// The draft stays until its send went out.
Item {
    id: root

    property string conversationId
    property bool isGroup: false
    property bool hasAttachments: false
    // A send runs: the field takes no input meanwhile.
    property bool busy: false
    // The voice recorder exists: an empty field's button starts it.
    property bool recorderAvailable: false

    readonly property alias controller: input
    readonly property alias field: textArea
    readonly property alias mentionOverlay: overlay

    // `text` null when the trimmed text was empty (the button on an empty field).
    signal submitted(var text, var mentions)

    function sendFinished(textSent) { input.sendFinished(textSent) }

    implicitHeight: frame.implicitHeight
    implicitWidth: 240

    ChatInputController {
        id: input
        conversationId: root.conversationId
        isGroup: root.isGroup
        hasAttachments: root.hasAttachments
        busy: root.busy
        focused: textArea.activeFocus
        textDocument: textArea.textDocument
        mentionColor: Theme.colors.primary
        onSubmitted: (text, mentions) => root.submitted(text, mentions)
        onOverlayChanged: overlay.place()
        onOverlayScrollRequested: offset => {
            scrollAnimation.stop()
            scrollAnimation.from = candidateList.contentY
            scrollAnimation.to = offset
            scrollAnimation.start()
        }
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        implicitHeight: Math.max(48, scroller.implicitHeight + 8)
        radius: 16
        color: "transparent"
        border.width: textArea.activeFocus ? 2 : 1
        border.color: textArea.activeFocus ? Theme.colors.primary : Theme.colors.outline

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 4
            spacing: 0

            ScrollView {
                id: scroller
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                // One to four lines, then the field scrolls.
                implicitHeight: Math.min(textArea.implicitHeight, textArea.topPadding + textArea.bottomPadding
                                         + 4 * fontMetrics.lineSpacing)
                // The text wraps at the view's width. Given here, the view never asks the field for
                // the width of its text laid out on one line, which the field would work out by
                // laying all of its text out twice more at every keystroke.
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                TextArea {
                    id: textArea
                    objectName: "composerField"
                    placeholderText: "Enter a message..."
                    placeholderTextColor: Theme.colors.textOnSurfaceVariant
                    textFormat: TextEdit.PlainText
                    wrapMode: input.breaksAnywhere ? TextEdit.WrapAnywhere : TextEdit.Wrap
                    readOnly: root.busy
                    selectByMouse: true
                    persistentSelection: true
                    focus: true
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.typography.bodyMedium
                    color: Theme.colors.textOnSurface
                    background: null
                    leftPadding: 0
                    rightPadding: 0
                    topPadding: 10
                    bottomPadding: 10
                    Accessible.name: "Enter a message..."

                    Component.onCompleted: forceActiveFocus()
                    onTextChanged: input.textEdited(text, cursorPosition)
                    onCursorPositionChanged: input.cursorMoved(cursorPosition, selectionStart, selectionEnd)
                    onSelectionStartChanged: input.cursorMoved(cursorPosition, selectionStart, selectionEnd)
                    onSelectionEndChanged: input.cursorMoved(cursorPosition, selectionStart, selectionEnd)
                    Keys.onPressed: event => {
                        if (input.keyPressed(event.key, event.modifiers, event.isAutoRepeat)) {
                            event.accepted = true
                            return
                        }
                        // Tab and Shift+Tab move the focus on, as in every other field: the
                        // message takes no tab characters.
                        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                            event.accepted = true
                            const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                            const next = textArea.nextItemInFocusChain(forward)
                            if (next)
                                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                        }
                    }
                }
            }

            IconButton {
                objectName: "emojiButton"
                Layout.alignment: Qt.AlignVCenter
                glyph: Icons.emoticon
                iconColor: Theme.colors.primary
                enabled: !root.busy
                Accessible.name: qsTr("Emoji")
                onClicked: emojiSheet.open()
            }

            // Send while there is something to send, else record.
            IconButton {
                objectName: "recordOrSendButton"
                Layout.alignment: Qt.AlignVCenter
                glyph: input.showSendIcon ? Icons.send : Icons.mic
                iconColor: Theme.colors.primary
                enabled: !root.busy && (input.showSendIcon || root.recorderAvailable)
                Accessible.name: input.showSendIcon ? qsTr("Send") : qsTr("Record voice message")
                onClicked: input.submitFromButton()
            }
        }
    }

    FontMetrics {
        id: fontMetrics
        font: textArea.font
    }

    // The mention overlay: above the field on the window's overlay layer, picked with the keyboard
    // only. It joins that layer only while shown: any child there makes the layer take the clicks
    // meant for the window below.
    Rectangle {
        id: overlay
        objectName: "mentionOverlay"
        readonly property bool shown: input.overlayVisible && root.visible
        parent: shown ? Overlay.overlay as Item : root
        visible: shown
        enabled: false
        radius: 12
        color: Theme.colors.surfaceContainerHigh
        border.width: 1
        border.color: Theme.colors.outlineVariant
        z: 10
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Members to mention")

        onParentChanged: place()

        function place() {
            if (!overlay.shown || overlay.parent === null)
                return
            const origin = frame.mapToItem(overlay.parent, 0, 0)
            const area = input.overlayGeometry(Qt.rect(origin.x, origin.y, frame.width, frame.height))
            overlay.x = area.x
            overlay.y = area.y
            overlay.width = area.width
            overlay.height = area.height
        }

        ListView {
            id: candidateList
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            interactive: false
            model: input.candidates
            currentIndex: input.selectedIndex
            delegate: Rectangle {
                id: candidate
                required property var modelData
                required property int index
                readonly property bool highlighted: candidate.index === input.selectedIndex
                width: ListView.view.width
                height: 56
                radius: 11
                color: highlighted ? Theme.withAlpha(Theme.colors.primaryContainer, 0.6) : "transparent"
                Accessible.role: Accessible.ListItem
                Accessible.name: candidate.modelData.name
                Accessible.selected: highlighted

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    spacing: 12

                    UserAvatar {
                        Layout.preferredWidth: 36
                        Layout.preferredHeight: 36
                        userId: candidate.modelData.userId
                        profilePictureId: candidate.modelData.hasPicture ? candidate.modelData.profilePicture : ""
                        radiusValue: 18
                        placeholderColor: Theme.colors.surfaceContainerHighest
                        placeholderIconSize: 20
                        placeholderIconColor: Theme.colors.textOnSurfaceVariant
                    }
                    PlainLabel {
                        Layout.fillWidth: true
                        text: Emoji.label(candidate.modelData.name)
                        wrapMode: Text.NoWrap
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        Accessible.ignored: true
                    }
                }
            }

            NumberAnimation {
                id: scrollAnimation
                target: candidateList
                property: "contentY"
                duration: 120
                easing.type: Easing.OutCubic
            }
        }
    }

    EmojiPickerSheet {
        id: emojiSheet
        onEmojiChosen: emoji => {
            input.insertText(emoji)
            textArea.forceActiveFocus()
        }
        onBackspacePressed: {
            input.deleteBackward()
            textArea.forceActiveFocus()
        }
    }
}
