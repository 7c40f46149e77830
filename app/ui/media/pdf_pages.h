#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QSizeF>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QPdfDocument;

namespace tolvic {

// The pages of a PDF file for the preview: opened from a local file address, counted and
// measured. Each page is drawn by a PdfPageView. (Qt Quick Pdf's PdfDocument of Qt 6.4 posts an
// event to nobody whenever its source is set, so the preview does not use it.)
class PdfPages : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(int status READ status NOTIFY statusChanged)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY statusChanged)

public:
    enum Status { Null = 0, Ready = 1, Error = 2 };
    Q_ENUM(Status)

    explicit PdfPages(QObject *parent = nullptr);
    ~PdfPages() override;

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    int status() const { return m_status; }
    int pageCount() const;
    // The page's size in points; an empty size for a page that is not there.
    Q_INVOKABLE QSizeF pagePointSize(int page) const;
    // The open document, shared with the page pictures being drawn (none while not ready).
    std::shared_ptr<QPdfDocument> document() const { return m_status == Ready ? m_document : nullptr; }

signals:
    void sourceChanged();
    void statusChanged();

private:
    QUrl m_source;
    Status m_status = Null;
    std::shared_ptr<QPdfDocument> m_document;
};

// One page of a PdfPages, drawn at the item's size in pixels on a worker thread and shown once
// drawn; drawn again when its size changes. A view that goes while its page is being drawn drops
// the picture (the drawing holds the document, not the view).
class PdfPageView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tolvic::PdfPages *pages READ pages WRITE setPages NOTIFY pagesChanged)
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY pageChanged)
    // The page's picture is shown (at the current size or an earlier one).
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

public:
    explicit PdfPageView(QQuickItem *parent = nullptr);
    ~PdfPageView() override;

    PdfPages *pages() const { return m_pages; }
    void setPages(PdfPages *pages);
    int page() const { return m_page; }
    void setPage(int page);
    bool ready() const { return m_ready; }

signals:
    void pagesChanged();
    void pageChanged();
    void readyChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    // Draws the page at the current size unless it is being drawn, or was, at that size.
    void draw();
    void drawn();

    QPointer<PdfPages> m_pages;
    int m_page = 0;
    bool m_ready = false;
    QImage m_picture;
    bool m_pictureChanged = false;
    QSize m_drawing; // the size being drawn, or last drawn
    bool m_busy = false;
    QFutureWatcher<QImage> m_watcher;
};

} // namespace tolvic
