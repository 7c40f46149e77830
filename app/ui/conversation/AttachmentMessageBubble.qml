import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.Conversation
import Tolvic.Media

// An attachment message: "Attachment unavailable" until its row is known, a bare spinner while
// it downloads, the unopened burn-after-reading card for someone else's unopened message, then
// the picture of an image or video, a document row or the inline audio player. A tap on a
// picture or document opens the preview (or, for documents other than PDFs, the system's
// application); audio plays in place.
Item {
    id: root

    property var message
    property bool isSentByMe: false
    property var modifiers: []
    property MessageScope messageScope: null
    property MessageStatusScope messageStatusScope: null
    property FaceVerificationScope faceVerificationScope: null
    property QuotedMessageNavigationScope quotedMessageNavigationScope: null
    property MessageOptionsOverlay messageOptionsOverlay: null
    // Where previews are made (the message list's); the bubble makes its own without one.
    property AttachmentPreviewHost previewHost: null

    readonly property alias viewModel: attachment
    // The preview dialog while open.
    property var previewDialog: null

    // Glyphs of the icon font that only these bubbles use.
    readonly property string glyphBrokenImage: "\ue3ad"
    readonly property string glyphVideocamOff: "\ue04c"
    readonly property string glyphVolumeOff: "\ue04f"

    implicitHeight: view.item ? (view.item as Item).implicitHeight : 0

    AttachmentMessageViewModel {
        id: attachment
        message: root.message
        isSentByMe: root.isSentByMe
    }

    Component.onDestruction: attachment.close()

    // The tap on a picture or a document row. The preview is made by the list's host, so that it
    // stays open (and keeps reporting to the list) when the row scrolls away.
    function showPreview() {
        if (!attachment.hasPath)
            return
        const scope = root.faceVerificationScope
        const isProtected = scope !== null && scope.requiresFaceVerification
        if (!attachment.requestPreview(isProtected))
            return
        const properties = {
            filename: attachment.filename,
            path: attachment.path,
            fileUrl: attachment.fileUrl,
            messageId: root.message.id,
            contentKind: attachment.contentType === AttachmentMessageViewModel.ImageContent ? "image"
                       : attachment.contentType === AttachmentMessageViewModel.VideoContent ? "video" : "pdf",
            isProtected: isProtected,
            verifiedAtOpening: isProtected && scope.isFaceVerified,
            tracker: isProtected ? scope.previewTracker : null
        }
        if (!root.previewHost)
            localHost.active = true
        root.previewDialog = (root.previewHost ? root.previewHost : localHost.item).openPreview(properties)
    }

    // Without the list's host (a bubble on its own), made when first needed.
    Loader {
        id: localHost
        active: false
        sourceComponent: AttachmentPreviewHost {}
    }

    Loader {
        id: view
        width: parent.width
        sourceComponent: attachment.presentation === AttachmentMessageViewModel.SpinnerPresentation ? spinnerView
                       : attachment.presentation === AttachmentMessageViewModel.BarCardPresentation ? barCardView
                       : bubbleView
    }

    Component {
        id: spinnerView
        Item {
            implicitHeight: 24
            BusyIndicator {
                objectName: "attachmentSpinner"
                anchors.centerIn: parent
                width: 24
                height: 24
                padding: 0
                running: true
                Accessible.name: "Downloading attachment"
            }
        }
    }

    // Qt 6.4's Loader refuses bound components, so this file is not bound: what follows reaches
    // the file's ids through its context, which qmllint cannot follow.
    // qmllint disable unqualified
    Component {
        id: barCardView
        BarMessage {
            message: root.message
            isSentByMe: false
            modifiers: root.modifiers.filter(modifier => modifier.kind !== "bar")
            faceVerificationScope: root.faceVerificationScope
        }
    }

    // The bubble of an attachment that has no row yet, of audio, or of an image, video or document.
    // Without a row it shows neither the quote nor the indicators, and no countdown runs.
    Component {
        id: bubbleView
        MessageBubble {
            id: bubble
            readonly property int presentation: attachment.presentation
            readonly property bool isAvailable: presentation !== AttachmentMessageViewModel.UnavailablePresentation
            readonly property bool isPicture: attachment.contentType === AttachmentMessageViewModel.ImageContent
                                              || attachment.contentType === AttachmentMessageViewModel.VideoContent
            message: root.message
            isSentByMe: root.isSentByMe
            modifiers: isAvailable ? root.modifiers : []
            frameless: presentation === AttachmentMessageViewModel.MediaPresentation && isPicture
            messageScope: root.messageScope
            messageStatusScope: root.messageStatusScope
            faceVerificationScope: root.faceVerificationScope
            quotedMessageNavigationScope: isAvailable ? root.quotedMessageNavigationScope : null
            messageOptionsOverlay: root.messageOptionsOverlay
            onExpired: {
                if (presentation === AttachmentMessageViewModel.AudioPresentation)
                    attachment.onAudioExpired()
                else
                    attachment.onExpired()
            }

            Loader {
                sourceComponent: !bubble.isAvailable ? unavailableContent
                               : bubble.presentation === AttachmentMessageViewModel.AudioPresentation
                                 ? (attachment.downloadFailed ? audioFailed : !attachment.hasPath ? audioMissing : audioPlayer)
                               : !attachment.hasPath ? failedContent
                               : attachment.contentType === AttachmentMessageViewModel.ImageContent ? imageContent
                               : attachment.contentType === AttachmentMessageViewModel.VideoContent ? videoContent
                               : documentContent
            }

            Component {
                id: unavailableContent
                BubbleNote {
                    objectName: "attachmentUnavailable"
                    maximumWidth: bubble.contentWidthLimit
                    text: "Attachment unavailable"
                }
            }
            Component {
                id: audioFailed
                Row {
                    spacing: 8
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: Icons.errorOutline
                        size: 20
                        opacity: 0.7
                    }
                    PlainLabel {
                        objectName: "audioFailed"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Audio failed"
                        wrapMode: Text.NoWrap
                    }
                }
            }
            Component {
                id: audioMissing
                Row {
                    spacing: 8
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: root.glyphVolumeOff
                        size: 20
                    }
                    PlainLabel {
                        objectName: "audioUnavailable"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Audio unavailable"
                        wrapMode: Text.NoWrap
                    }
                }
            }
            Component {
                id: audioPlayer
                AudioView {
                    objectName: "attachmentAudio"
                    path: attachment.path
                }
            }

            // The tinted box of a picture that cannot be shown.
            component Fallback: Rectangle {
                id: fallback
                property string glyph
                property string text
                color: Theme.colors.surfaceContainerHighest
                Column {
                    anchors.centerIn: parent
                    spacing: 8
                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        glyph: fallback.glyph
                        size: 28
                        opacity: 0.7
                    }
                    PlainLabel {
                        objectName: "attachmentFallback"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: fallback.text
                        wrapMode: Text.NoWrap
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: Theme.typography.labelMedium
                        opacity: 0.7
                    }
                }
            }

            Component {
                id: failedContent
                Fallback {
                    width: Math.min(240, bubble.contentWidthLimit)
                    height: 120
                    radius: 12
                    glyph: Icons.errorOutline
                    text: "Attachment failed"
                }
            }

            Component {
                id: imageContent
                AbstractButton {
                    objectName: "attachmentImage"
                    width: Math.min(280, bubble.contentWidthLimit)
                    height: 200
                    padding: 0
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: attachment.filename
                    onClicked: root.showPreview()
                    background: null
                    contentItem: Item {
                        CoverImage {
                            anchors.fill: parent
                            radius: 16
                            visible: attachment.hasThumbnail
                            // A QImage, a value type qmllint does not know.
                            image: attachment.thumbnail // qmllint disable type
                        }
                        Fallback {
                            anchors.fill: parent
                            radius: 16
                            visible: attachment.thumbnailFailed
                            glyph: root.glyphBrokenImage
                            text: "Image unavailable"
                        }
                    }
                }
            }

            Component {
                id: videoContent
                AbstractButton {
                    objectName: "attachmentVideo"
                    width: Math.min(200, bubble.contentWidthLimit)
                    height: 200
                    padding: 0
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: attachment.filename
                    onClicked: root.showPreview()
                    background: null
                    contentItem: Item {
                        CoverImage {
                            anchors.fill: parent
                            radius: 16
                            visible: attachment.hasThumbnail
                            // A QImage, a value type qmllint does not know.
                            image: attachment.thumbnail // qmllint disable type
                        }
                        Fallback {
                            anchors.fill: parent
                            radius: 16
                            visible: attachment.thumbnailFailed
                            glyph: root.glyphVideocamOff
                            text: "Video preview"
                        }
                        Icon {
                            anchors.centerIn: parent
                            // Below the fallback's text when there is no picture.
                            anchors.verticalCenterOffset: attachment.thumbnailFailed ? -56 : 0
                            glyph: Icons.playCircleFilled
                            size: 48
                            color: "white"
                        }
                    }
                }
            }

            Component {
                id: documentContent
                ItemDelegate {
                    id: documentRow
                    objectName: "attachmentDocument"
                    width: Math.min(implicitWidth, bubble.contentWidthLimit)
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 10
                    bottomPadding: 10
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: attachment.filename
                    onClicked: root.showPreview()
                    background: Rectangle {
                        radius: 12
                        color: documentRow.down ? Theme.withAlpha(Theme.colors.textOnSurface, 0.12)
                             : documentRow.hovered ? Theme.withAlpha(Theme.colors.textOnSurface, 0.06) : "transparent"
                        FocusRing {
                            shown: documentRow.visualFocus
                            cornerRadius: 12
                        }
                    }
                    contentItem: Row {
                        spacing: 12
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: Icons.description
                            size: 28
                            color: Theme.colors.primary
                        }
                        PlainLabel {
                            objectName: "attachmentFilename"
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, bubble.contentWidthLimit - 24 - 28 - 12)
                            text: DisplayText.fileName(attachment.filename)
                            Accessible.name: attachment.filename
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            wrapMode: Text.WrapAnywhere
                        }
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}
