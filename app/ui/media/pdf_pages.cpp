/*
 * Opens a local PDF and turns its pages into pictures for Qt Quick. PdfPages loads the document
 * and hands out a shared pointer to it; PdfPageView renders one page on a pool thread, gets the
 * image back through its future watcher and uploads it as a texture in updatePaintNode(). A view
 * runs one render at a time: m_busy turns further requests away, and drawn() asks again at its
 * end, so a page, document or size that changed meanwhile is still picked up.
 */
#include "ui/media/pdf_pages.h"

#include <QPdfDocument>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace tolvic {

PdfPages::PdfPages(QObject *parent)
    : QObject(parent)
{
}

PdfPages::~PdfPages() = default;

void PdfPages::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    // Page pictures still being drawn keep the earlier document until they are done.
    m_document.reset();
    m_status = Null;
    if (source.isLocalFile()) {
        // Released on this thread's event loop, wherever its last drawing ends.
        auto document = std::shared_ptr<QPdfDocument>(new QPdfDocument, [](QPdfDocument *d) { d->deleteLater(); });
        m_status = document->load(source.toLocalFile()) == QPdfDocument::Error::None ? Ready : Error;
        if (m_status == Ready)
            m_document = std::move(document);
    } else if (!source.isEmpty()) {
        m_status = Error;
    }
    // Sent even when the status is Ready before and after, because pageCount and the page views
    // learn from this signal that the document is another one.
    emit statusChanged();
}

int PdfPages::pageCount() const
{
    return m_status == Ready ? m_document->pageCount() : 0;
}

QSizeF PdfPages::pagePointSize(int page) const
{
    if (m_status != Ready || page < 0 || page >= m_document->pageCount())
        return {};
    return m_document->pagePointSize(page);
}

PdfPageView::PdfPageView(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    connect(&m_watcher, &QFutureWatcher<QImage>::finished, this, &PdfPageView::drawn);
}

PdfPageView::~PdfPageView()
{
    // The drawing runs on; its picture has nowhere to go.
    m_watcher.disconnect(this);
}

void PdfPageView::setPages(PdfPages *pages)
{
    if (pages == m_pages)
        return;
    if (m_pages)
        disconnect(m_pages, nullptr, this, nullptr);
    m_pages = pages;
    if (pages)
        connect(pages, &PdfPages::statusChanged, this, [this] {
            // Forgetting the last size makes draw() start again for the new document although the
            // item's size is the same.
            m_drawing = QSize();
            draw();
        });
    m_drawing = QSize();
    emit pagesChanged();
    draw();
}

void PdfPageView::setPage(int page)
{
    if (page == m_page)
        return;
    m_page = page;
    m_drawing = QSize();
    emit pageChanged();
    draw();
}

void PdfPageView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        draw();
}

void PdfPageView::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged)
        draw();
}

void PdfPageView::draw()
{
    const std::shared_ptr<QPdfDocument> document = m_pages ? m_pages->document() : nullptr;
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up to whole pixels: a width of 100.5 at a ratio of 1.25 gives 125.625, so 126.
    const QSize size(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
    if (!document || m_page < 0 || m_page >= document->pageCount() || size.isEmpty() || m_busy || size == m_drawing)
        return;
    // Noted before the result is known. If the render yields no picture, the draw() at the end of
    // drawn() finds the same size and stops, instead of retrying forever.
    m_drawing = size;
    m_busy = true;
    const int page = m_page;
    m_watcher.setFuture(QtConcurrent::run([document, page, size] { return document->render(page, size); }));
}

void PdfPageView::drawn()
{
    m_busy = false;
    const QImage picture = m_watcher.result();
    if (!picture.isNull()) {
        m_picture = picture;
        m_pictureChanged = true;
        update();
        if (!m_ready) {
            m_ready = true;
            emit readyChanged();
        }
    }
    // The size changed while it was drawn: draw it again.
    draw();
}

QSGNode *PdfPageView::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(old);
    QQuickWindow *view = window();
    if (m_picture.isNull() || !view || width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = view->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        // A new node has no texture, so the picture is uploaded again even if an earlier node
        // already showed it.
        m_pictureChanged = true;
    }
    if (m_pictureChanged) {
        node->setTexture(view->createTextureFromImage(m_picture));
        m_pictureChanged = false;
    }
    node->setRect(boundingRect());
    return node;
}

} // namespace tolvic
