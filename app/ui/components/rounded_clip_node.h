#pragma once

#include <QRectF>
#include <QSGClipNode>
#include <QSGGeometry>

namespace tolvic {

// A clip to a rectangle with rounded corners (a plain rectangle clip when the radius is 0), for
// items that draw their own nodes under it.
class RoundedClipNode : public QSGClipNode {
public:
    RoundedClipNode();
    void setShape(const QRectF &rect, double radius);

private:
    QSGGeometry m_geometry;
    QRectF m_rect;
    double m_radius = -1;
};

} // namespace tolvic
