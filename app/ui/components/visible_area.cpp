/*
 * Works out an item's visible rectangle by walking up its parents in scene coordinates.
 */
#include "ui/components/visible_area.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace tolvic {

QRectF visibleArea(const QQuickItem *item)
{
    const QQuickWindow *window = item ? item->window() : nullptr;
    if (!window || !item->isVisible() || item->width() <= 0 || item->height() <= 0)
        return {};
    QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    for (const QQuickItem *above = item; above; above = above->parentItem()) {
        // Opacity multiplies down the tree, so one transparent ancestor hides the item.
        if (above->opacity() <= 0)
            return {};
        // The item's own clip cuts its children, not itself.
        if (above != item && above->clip())
            area &= above->mapRectToScene(QRectF(0, 0, above->width(), above->height()));
    }
    area &= QRectF(0, 0, window->width(), window->height());
    return area.isEmpty() ? QRectF() : area;
}

} // namespace tolvic
