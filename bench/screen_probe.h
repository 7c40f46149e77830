// What the benchmarks of the screens share: order statistics of their timings and finding a
// window's items by what they are, letting the event loop run a while and clicking an item.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QList>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace screen_probe {

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

inline QList<QQuickItem *> allItems(QQuickItem *item)
{
    QList<QQuickItem *> items{item};
    for (auto *child : item->childItems())
        items += allItems(child);
    return items;
}

inline QQuickItem *findItem(QQuickWindow *window, const std::function<bool(QQuickItem *)> &match)
{
    for (auto *item : allItems(window->contentItem())) {
        if (match(item))
            return item;
    }
    return nullptr;
}

// The visible item of that object name.
inline QQuickItem *named(QQuickWindow *window, const QString &name)
{
    return findItem(window, [&](QQuickItem *item) { return item->objectName() == name && item->isVisible(); });
}

inline void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A left click in the middle of `item`, sent to the window.
inline void click(QQuickWindow *window, QQuickItem *item)
{
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QMouseEvent press(QEvent::MouseButtonPress, at, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(window, &release);
}

} // namespace screen_probe
