/*
 * Draws an image over the whole item and lets a rounded clip cut off what overflows.
 */
#include "ui/components/cover_image.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tolvic {

CoverImage::CoverImage(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void CoverImage::setImage(const QImage &image)
{
    m_image = image;
    emit imageChanged();
    update();
}

void CoverImage::paint(QPainter *painter)
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, width(), height()), m_radius, m_radius);
    painter->setClipPath(clip);
    // The larger ratio makes both sides reach the edges: a 200x100 image in a 100x100 item takes
    // max(0.5, 1) = 1 and is drawn at 200x100.
    const double scale = std::max(width() / m_image.width(), height() / m_image.height());
    const QSizeF drawn(m_image.width() * scale, m_image.height() * scale);
    // Centring gives the overflowing side a negative offset, x = -50 in that example.
    const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(), drawn.height());
    painter->drawImage(target, m_image);
}

} // namespace tolvic
