/*
 * Draws an image asset in a single colour. A change of source, colour or size makes render load
 * the asset again at the item's size and recolour it into a cached image, which paint then only
 * copies to the screen.
 */
#include "ui/conversation/tinted_icon.h"

#include <QImageReader>
#include <QPainter>

namespace tolvic {

TintedIcon::TintedIcon(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
}

void TintedIcon::setSource(const QString &source)
{
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    render();
}

void TintedIcon::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
    render();
}

void TintedIcon::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        render();
}

void TintedIcon::render()
{
    const QSize size = QSizeF(width(), height()).toSize();
    QString path = m_source;
    // QImageReader knows resources as ":/…", so dropping three characters turns "qrc:/a.svg" into
    // ":/a.svg".
    if (path.startsWith(QStringLiteral("qrc:")))
        path = path.mid(3);
    if (size.isEmpty() || path.isEmpty()) {
        // Clears the earlier picture, so that an emptied source or size does not leave it on
        // screen.
        m_image = QImage();
        update();
        return;
    }
    QImageReader reader(path);
    // Has to be set before read; the asset is stretched to the item's box without keeping its
    // proportions.
    reader.setScaledSize(size);
    QImage shape = reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A failed read gives a null image, which cannot be painted on; it is cached all the same, and
    // paint then draws nothing.
    if (!shape.isNull()) {
        QPainter fill(&shape);
        // SourceIn keeps the alpha of the existing pixels and replaces their colour, which is why
        // the image is first converted to a format with alpha.
        fill.setCompositionMode(QPainter::CompositionMode_SourceIn);
        fill.fillRect(shape.rect(), m_color);
    }
    m_image = shape;
    update();
}

void TintedIcon::paint(QPainter *painter)
{
    if (!m_image.isNull())
        painter->drawImage(QPointF(0, 0), m_image);
}

} // namespace tolvic
