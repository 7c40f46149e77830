/*
 * Builds the clip's shape as a list of outline points and writes them to the node's geometry as
 * one triangle strip. setShape does all the work and returns early when neither the rectangle nor
 * the radius has changed.
 */
#include "ui/components/rounded_clip_node.h"

#include <QtMath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvic {

RoundedClipNode::RoundedClipNode()
    : m_geometry(QSGGeometry::defaultAttributes_Point2D(), 0)
{
    m_geometry.setDrawingMode(QSGGeometry::DrawTriangleStrip);
    setGeometry(&m_geometry);
}

void RoundedClipNode::setShape(const QRectF &rect, double radius)
{
    // The radius is compared as it was passed in, before clamping. m_radius starts at -1, so a
    // first call with an empty rectangle and radius 0 still builds the geometry.
    if (rect == m_rect && radius == m_radius)
        return;
    m_rect = rect;
    m_radius = radius;
    // At most half the shorter side: radius 40 in a 100 by 20 rectangle becomes 10.
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    setIsRectangular(r <= 0);
    setClipRect(rect);
    // The outline, clockwise.
    constexpr int kSegments = 8; // per corner
    std::vector<QPointF> outline;
    if (r <= 0) {
        outline = {rect.topLeft(), rect.topRight(), rect.bottomRight(), rect.bottomLeft()};
    } else {
        const QPointF centres[4] = {{rect.right() - r, rect.top() + r},
                                    {rect.right() - r, rect.bottom() - r},
                                    {rect.left() + r, rect.bottom() - r},
                                    {rect.left() + r, rect.top() + r}};
        for (int corner = 0; corner < 4; ++corner) {
            const double start = -M_PI / 2 + corner * M_PI / 2;
            // Both ends of the arc are included, so a corner has 9 points and the outline 36; the
            // straight sides arise between one arc's end and the next one's start.
            for (int s = 0; s <= kSegments; ++s) {
                const double angle = start + s * (M_PI / 2) / kSegments;
                outline.emplace_back(centres[corner].x() + r * std::cos(angle), centres[corner].y() + r * std::sin(angle));
            }
        }
    }
    // As a strip zigzagging between the two ends of the outline, which covers the shape since it is
    // convex (Qt Quick's hardware renderers draw no triangle fans).
    const int count = int(outline.size());
    m_geometry.allocate(count);
    QSGGeometry::Point2D *points = m_geometry.vertexDataAsPoint2D();
    // With four points the order is 0, 3, 1, 2.
    for (int i = 0, front = 0, back = count - 1; i < count; ++i) {
        const QPointF &point = i % 2 == 0 ? outline[front++] : outline[back--];
        points[i].set(float(point.x()), float(point.y()));
    }
    markDirty(QSGNode::DirtyGeometry);
}

} // namespace tolvic
