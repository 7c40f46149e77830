/*
 * Paints an image scaled to fit and centred, leaving the rest of the item unpainted.
 */
#include "ui/components/camera_preview.h"

#include <QPainter>

namespace tolvic {

CameraPreview::CameraPreview(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
}

void CameraPreview::setImage(const QImage &image)
{
    // Null over null is ignored; any other assignment signals and repaints, even with an equal
    // image.
    if (image.isNull() && m_image.isNull())
        return;
    m_image = image;
    emit imageChanged();
    update();
}

void CameraPreview::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    const QSizeF box = size();
    QSizeF fitted = QSizeF(m_image.size()).scaled(box, Qt::KeepAspectRatio);
    // A 200x100 image in a 100x100 box is fitted to 100x50 and starts at y = 25.
    const QRectF target(QPointF((box.width() - fitted.width()) / 2, (box.height() - fitted.height()) / 2), fitted);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, m_image);
}

} // namespace tolvic
