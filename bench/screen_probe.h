// What the benchmarks of the screens share: order statistics of their timings and finding a
// window's items by what they are.
#pragma once

#include <QList>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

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

} // namespace screen_probe
