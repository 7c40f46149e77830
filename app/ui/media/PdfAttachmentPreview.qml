pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Tolvic.Components
import Tolvic.Media

// A PDF: every page in one vertical scroll (no snapping), with a scroll bar that always shows and
// can be dragged. A received PDF (`messageId` given) opens at the page last read and remembers
// each page change; without an id it starts at page 1 and remembers nothing. Another id or path
// opens the document again.
Item {
    id: root

    property string messageId
    property string path
    // The page at the top of the view, 1-based; 0 while nothing is shown.
    readonly property int currentPage: pages.count > 0 ? pages.topPage + 1 : 0
    readonly property int pageCount: pages.count
    readonly property alias listView: pages
    // The first page has been drawn.
    readonly property bool firstPagePainted: pages.paintedPages > 0

    // The file's address, set once per opening (the document reads its source when created).
    property url documentUrl

    PdfPages {
        id: pdfDocument
        source: root.documentUrl
    }

    // (Re)opens the document at the page to start from; the document closes with the view.
    function reopen() {
        pages.restored = false
        pages.paintedPages = 0
        const url = PreviewSupport.localFileUrl(root.path)
        if (String(root.documentUrl) !== String(url))
            root.documentUrl = url
        else
            pages.restore()
    }

    onPathChanged: reopen()
    onMessageIdChanged: reopen()
    Component.onCompleted: reopen()

    ListView {
        id: pages
        objectName: "pdfPages"

        property bool restored: false
        property int paintedPages: 0
        // The page under the top quarter of the view.
        property int topPage: 0

        anchors.fill: parent
        clip: true
        spacing: 8
        topMargin: 8
        bottomMargin: 8
        boundsBehavior: Flickable.StopAtBounds
        model: pdfDocument.status === PdfPages.Ready ? pdfDocument.pageCount : 0
        Accessible.role: Accessible.List
        Accessible.name: "Page " + root.currentPage + " of " + pages.count

        ScrollBar.vertical: ScrollBar {
            objectName: "pdfScrollBar"
            policy: ScrollBar.AlwaysOn
            interactive: true
        }

        function updateTopPage() {
            const index = indexAt(width / 2, contentY + height / 4)
            if (index < 0 || index === topPage && restored)
                return
            topPage = index
            if (restored && root.messageId.length > 0)
                PreviewSupport.rememberPage(index + 1, root.messageId)
        }

        onContentYChanged: updateTopPage()
        onCountChanged: restore()

        function restore() {
            if (count === 0 || restored)
                return
            const first = root.messageId.length > 0 ? PreviewSupport.initialPageFor(root.messageId) : 1
            const index = Math.max(0, Math.min(count - 1, first - 1))
            positionViewAtIndex(index, ListView.Beginning)
            topPage = index
            restored = true
        }

        delegate: Item {
            id: page
            required property int index
            readonly property size points: pdfDocument.pagePointSize(index)
            readonly property real pageWidth: Math.max(1, Math.min(pages.width - 24, points.width * 2))
            width: pages.width
            height: points.width > 0 ? pageWidth * points.height / points.width : pageWidth * 1.414

            Rectangle {
                anchors.centerIn: parent
                width: page.pageWidth
                height: page.height
                color: "white"
                PdfPageView {
                    objectName: "pdfPage"
                    anchors.fill: parent
                    pages: pdfDocument
                    page: page.index
                    onReadyChanged: {
                        if (ready)
                            pages.paintedPages += 1
                    }
                }
            }
        }
    }
}
