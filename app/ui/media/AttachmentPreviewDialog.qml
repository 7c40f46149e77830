import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tolvic.Components
import Tolvic.Face
import Tolvic.Media

// An attachment at full size: an image fitted inside, the video player or the PDF view, titled
// with the file's name, over the whole window but a margin of 16. A protected message's preview
// is blurred and takes no input while the live face check fails, and tells the list's controller
// when it opens and when it is gone, however it was closed. From the tray it is never protected,
// an audio file shows its details and a PDF starts at page 1.
Dialog {
    id: dialog

    property string filename
    property string path
    property url fileUrl
    property string messageId
    // "image", "video", "pdf" or "audio".
    property string contentKind
    property bool fromTray: false
    property bool isProtected: false
    property bool verifiedAtOpening: false
    // The message list's controller: its live flag and its count of protected previews. Its type
    // lives in a module above this one, so the linter cannot check what is read from it.
    property QtObject tracker: null
    readonly property bool isVerified: !isProtected || (tracker ? tracker.isFaceVerified : !hadTracker && verifiedAtOpening) // qmllint disable type
    property bool hadTracker: false
    property bool started: false
    property bool isFinished: false

    // Closed (or dropped by its host) and about to be destroyed.
    signal previewFinished()

    objectName: "attachmentPreviewDialog"
    x: 16
    y: 16
    width: parent ? parent.width - 32 : 0
    height: parent ? parent.height - 32 : 0
    modal: true
    padding: 0
    title: DisplayText.fileName(filename) + " Preview"

    // Opens the dialog; a protected one counts as open for the list from now on.
    function start() {
        hadTracker = tracker !== null
        started = true
        if (isProtected && tracker)
            tracker._onProtectedPreviewVisibilityChanged(true) // qmllint disable type
        open()
    }

    // Gone: reported once, then the dialog is destroyed.
    function finish() {
        if (isFinished)
            return
        isFinished = true
        if (started && isProtected && tracker)
            tracker._onProtectedPreviewVisibilityChanged(false) // qmllint disable type
        previewFinished()
        dialog.destroy()
    }

    onClosed: finish()
    // The list went away: nothing to verify against.
    onTrackerChanged: {
        if (hadTracker && !tracker)
            close()
    }

    header: PlainLabel {
        objectName: "previewTitle"
        text: dialog.title
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideMiddle
        wrapMode: Text.NoWrap
        padding: 16
        font.pixelSize: Theme.typography.titleMedium
    }

    footer: DialogButtonBox {
        Button {
            objectName: "previewClose"
            text: "Close"
            // The roles come from a type the linter does not see behind DialogButtonBox.
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            Accessible.name: "Close"
        }
    }

    contentItem: FaceVerificationProtectedPreview {
        objectName: "protectedPreview"
        verified: dialog.isVerified
        clip: true

        Loader {
            anchors.fill: parent
            sourceComponent: dialog.contentKind === "image" ? imageContent
                           : dialog.contentKind === "video" ? videoContent
                           : dialog.contentKind === "pdf" ? pdfContent
                           : detailsContent
        }
    }

    // The Loaders make these: Qt 6.4's Loader cannot create a component bound to this file, so
    // their names are looked up.
    // qmllint disable unqualified
    Component {
        id: imageContent
        Item {
            Image {
                id: image
                objectName: "previewImage"
                Accessible.role: Accessible.Graphic
                Accessible.name: dialog.filename
                anchors.fill: parent
                source: dialog.fileUrl
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                // Decoded no larger than the screen: a huge picture neither stalls nor fills memory.
                sourceSize.width: Math.round(Screen.width * Screen.devicePixelRatio)
                sourceSize.height: Math.round(Screen.height * Screen.devicePixelRatio)
                cache: false
                autoTransform: true
                visible: status === Image.Ready
            }
            Loader {
                anchors.centerIn: parent
                active: image.status === Image.Error
                sourceComponent: dialog.fromTray ? detailsContent : unloadable
            }
        }
    }

    Component {
        id: unloadable
        Rectangle {
            objectName: "previewUnavailable"
            implicitWidth: 280
            implicitHeight: 140
            radius: 12
            color: Theme.colors.surfaceContainerHighest
            Column {
                anchors.centerIn: parent
                spacing: 8
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    glyph: "\ue3ad"
                    size: 28
                    opacity: 0.7
                }
                PlainLabel {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Unable to load attachment."
                    wrapMode: Text.NoWrap
                    font.pixelSize: Theme.typography.labelMedium
                    opacity: 0.7
                }
            }
        }
    }

    Component {
        id: detailsContent
        Item {
            Column {
                objectName: "previewDetails"
                anchors.centerIn: parent
                spacing: 12
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    glyph: dialog.contentKind === "audio" ? Icons.mic
                         : dialog.contentKind === "video" ? Icons.videocam
                         : dialog.contentKind === "image" ? Icons.image : Icons.description
                    size: 40
                    color: Theme.colors.primary
                }
                PlainLabel {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: DisplayText.fileName(dialog.filename)
                    Accessible.name: dialog.filename
                    wrapMode: Text.NoWrap
                    elide: Text.ElideMiddle
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }

    Component {
        id: videoContent
        AttachmentVideoPreview {
            path: dialog.path
        }
    }

    Component {
        id: pdfContent
        PdfAttachmentPreview {
            messageId: dialog.fromTray ? "" : dialog.messageId
            path: dialog.path
        }
    }
    // qmllint enable unqualified
}
