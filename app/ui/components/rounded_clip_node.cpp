#include "ui/components/rounded_clip_node.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace tolvic {

RoundedClipNode::RoundedClipNode()
    : m_geometry(QSGGeometry::defaultAttributes_Point2D(), 0)
{
    m_geometry.setDrawingMode(QSGGeometry::DrawTriangleFan);
    setGeometry(&m_geometry);
}

void RoundedClipNode::setShape(const QRectF &rect, double radius)
{
    if (rect == m_rect && radius == m_radius)
        return;
    m_rect = rect;
    m_radius = radius;
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    setIsRectangular(r <= 0);
    setClipRect(rect);
    constexpr int kSegments = 8; // per corner
    const int count = r <= 0 ? 4 : 4 * (kSegments + 1);
    m_geometry.allocate(count);
    QSGGeometry::Point2D *points = m_geometry.vertexDataAsPoint2D();
    if (r <= 0) {
        points[0].set(rect.left(), rect.top());
        points[1].set(rect.right(), rect.top());
        points[2].set(rect.right(), rect.bottom());
        points[3].set(rect.left(), rect.bottom());
    } else {
        const QPointF centres[4] = {{rect.right() - r, rect.top() + r}, {rect.right() - r, rect.bottom() - r},
                                    {rect.left() + r, rect.bottom() - r}, {rect.left() + r, rect.top() + r}};
        int i = 0;
        for (int corner = 0; corner < 4; ++corner) {
            const double start = -M_PI / 2 + corner * M_PI / 2;
            for (int s = 0; s <= kSegments; ++s) {
                const double angle = start + s * (M_PI / 2) / kSegments;
                points[i++].set(centres[corner].x() + r * std::cos(angle), centres[corner].y() + r * std::sin(angle));
            }
        }
    }
    markDirty(QSGNode::DirtyGeometry);
}

} // namespace tolvic
