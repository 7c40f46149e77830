/*
 * Paints blurred bars that stand for lines of text. A change of colour, line count, sigma or size
 * calls render(), which draws the bars into m_image, blurs it and asks for a repaint. paint() just
 * copies the finished image, so the costly blur runs on a change and not on each paint.
 */
#include "ui/conversation/blurred_placeholder.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvic {

namespace {

// One box blur of radius `r` along rows (horizontal) or columns, premultiplied ARGB.
void boxBlur(QImage &image, int r, bool horizontal)
{
    const int w = image.width();
    const int h = image.height();
    const int outer = horizontal ? h : w;
    const int inner = horizontal ? w : h;
    // The row or column is copied first, because the loop overwrites pixels whose old values the
    // window still needs.
    std::vector<QRgb> line(static_cast<std::size_t>(inner));
    for (int o = 0; o < outer; ++o) {
        auto pixel = [&](int i) -> QRgb & {
            return horizontal ? reinterpret_cast<QRgb *>(image.scanLine(o))[i] : reinterpret_cast<QRgb *>(image.scanLine(i))[o];
        };
        for (int i = 0; i < inner; ++i)
            line[std::size_t(i)] = pixel(i);
        long sum[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            // Indexes past an end reuse the edge pixel, so the window always holds 2r + 1 samples
            // and the divisor stays fixed.
            const QRgb p = line[std::size_t(std::clamp(i, 0, inner - 1))];
            sum[0] += sign * qAlpha(p);
            sum[1] += sign * qRed(p);
            sum[2] += sign * qGreen(p);
            sum[3] += sign * qBlue(p);
        };
        for (int i = -r; i <= r; ++i)
            add(i, 1);
        const int size = 2 * r + 1;
        for (int i = 0; i < inner; ++i) {
            pixel(i) = qRgba(int(sum[1] / size), int(sum[2] / size), int(sum[3] / size), int(sum[0] / size));
            // Sliding the window costs one subtraction and one addition whatever the radius: with
            // r = 2, going from pixel 5 to 6 drops pixel 3 and adds pixel 8.
            add(i - r, -1);
            add(i + r + 1, 1);
        }
    }
}

} // namespace

BlurredPlaceholder::BlurredPlaceholder(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setImplicitSize(220, 20.0 * m_lines + 24);
}

void BlurredPlaceholder::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
    render();
}

void BlurredPlaceholder::setLines(int lines)
{
    // Clamped before the comparison, so asking for 9 when 6 are set changes nothing. The minimum
    // of 1 also keeps render() from dividing by zero.
    lines = std::clamp(lines, 1, 6);
    if (lines == m_lines)
        return;
    m_lines = lines;
    setImplicitSize(220, 20.0 * m_lines + 24);
    emit linesChanged();
    render();
}

void BlurredPlaceholder::setBlurSigma(qreal sigma)
{
    if (qFuzzyCompare(sigma, m_sigma))
        return;
    m_sigma = sigma;
    emit blurSigmaChanged();
    render();
}

void BlurredPlaceholder::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        render();
}

// Solving the variance formula for the width gives w = sqrt(4 sigma^2 + 1), and the radius is (w -
// 1) / 2. The default sigma of 12 gives 11.51, rounded to 12. A very small positive sigma still
// blurs, with radius 1.
void BlurredPlaceholder::blur(QImage &image, qreal sigma)
{
    if (sigma <= 0 || image.isNull())
        return;
    // Three box blurs of width w have the variance of a Gaussian when 3 (w^2 - 1) / 12 = sigma^2.
    const int radius = std::max(1, int(std::lround((std::sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(image, radius, true);
        boxBlur(image, radius, false);
    }
}

void BlurredPlaceholder::render()
{
    const QSize size(int(std::ceil(width())), int(std::ceil(height())));
    if (size.isEmpty()) {
        m_image = QImage();
        update();
        return;
    }
    m_image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before blur() writes to the same image.
        QPainter painter(&m_image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        // At the implicit height for two lines, 64, each slot is 20 high and its bar 12, starting
        // 4 below the slot's top.
        const qreal lineHeight = (size.height() - 24.0) / m_lines;
        for (int i = 0; i < m_lines; ++i) {
            // Lines of falling length, like a paragraph's.
            const qreal length = (size.width() - 24.0) * (i + 1 == m_lines && m_lines > 1 ? 0.6 : 1.0);
            painter.drawRoundedRect(QRectF(12, 12 + i * lineHeight + lineHeight * 0.2, length, lineHeight * 0.6), 4, 4);
        }
    }
    blur(m_image, m_sigma);
    update();
}

void BlurredPlaceholder::paint(QPainter *painter)
{
    if (!m_image.isNull())
        painter->drawImage(QPointF(0, 0), m_image);
}

} // namespace tolvic
