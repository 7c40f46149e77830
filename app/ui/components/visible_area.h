#pragma once

#include <QRectF>

class QQuickItem;

namespace tolvic {

// The part of `item` that its window shows, in the window's coordinates: its bounds cut to every
// clipping item above it and to the window. Empty when nothing of it shows (scrolled out of a
// clipping list, hidden, fully transparent, or in no window).
QRectF visibleArea(const QQuickItem *item);

} // namespace tolvic
