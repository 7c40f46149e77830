/*
 * Draws an image through an elliptical clip so that it covers the item; paint works out which part
 * of the image is visible.
 */
#include "ui/components/circle_image.h"

#include <QPainter>
#include <QPainterPath>

namespace tolvic {

CircleImage::CircleImage(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void CircleImage::setImage(const QImage &image)
{
    m_image = image;
    emit imageChanged();
    update();
}

void CircleImage::paint(QPainter *painter)
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return;
    const QRectF target(0, 0, width(), height());
    QPainterPath circle;
    // The ellipse fills the item, so it is a circle only while width and height are equal.
    circle.addEllipse(target);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(circle);
    const QSizeF covered = QSizeF(m_image.size()).scaled(target.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF source(QPointF((covered.width() - target.width()) / 2, (covered.height() - target.height()) / 2), target.size());
    // Maps item units back to image pixels. A 400x200 image over a 100x100 item covers 200x100, so
    // the crop starts at x = 50; with scale 2, pixels 100 to 300 across are drawn.
    const double scale = m_image.width() / covered.width();
    const QRectF sourceInImage(source.x() * scale, source.y() * scale, source.width() * scale, source.height() * scale);
    painter->drawImage(target, m_image, sourceInImage);
}

} // namespace tolvic
