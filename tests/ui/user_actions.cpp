#include "user_actions.h"

#include "qml_harness.h"
#include "support/run_task.h"
#include "window_view.h"

#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvic::test {

namespace {

constexpr int kPopupsCloseMs = 20000;
constexpr int kStandsStillMs = 60000;

// The window's popup layer, when some popup has made one.
QQuickItem *popupLayer(QQuickWindow *window)
{
    for (QQuickItem *child : window->contentItem()->childItems()) {
        if (child->inherits("QQuickOverlay"))
            return child;
    }
    return nullptr;
}

bool within(const QQuickItem *item, const QQuickItem *ancestor)
{
    return ancestor != nullptr && driver::WindowView::within(item, ancestor);
}

// Text items, and items that lay out styled text of their own (a message's spans).
bool drawsText(const QQuickItem *item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")
           || item->inherits("tolvic::SpanText");
}

} // namespace

QQuickItem *findNamed(QQuickItem *root, const QString &objectName, const std::function<bool(QQuickItem *)> &also)
{
    for (QQuickItem *item : allItems(root)) {
        if (item->objectName() == objectName && item->isVisible() && (!also || also(item)))
            return item;
    }
    return nullptr;
}

QQuickItem *findAnyNamed(QQuickItem *root, const QString &objectName)
{
    for (QQuickItem *item : allItems(root)) {
        if (item->objectName() == objectName)
            return item;
    }
    return nullptr;
}

QList<QQuickItem *> allNamed(QQuickItem *root, const QString &objectName)
{
    QList<QQuickItem *> found;
    for (QQuickItem *item : allItems(root)) {
        if (item->objectName() == objectName && item->isVisible())
            found.append(item);
    }
    return found;
}

std::optional<QString> accessibleName(QQuickItem *item)
{
    if (item == nullptr)
        return std::nullopt;
    const std::optional<driver::ShownItem> read = driver::readItem(item);
    if (!read)
        return std::nullopt;
    return read->name;
}

QQuickItem *findAccessible(QQuickItem *root, const QString &name, std::optional<QAccessible::Role> role)
{
    for (QQuickItem *item : allItems(root)) {
        if (!item->isVisible())
            continue;
        const std::optional<driver::ShownItem> read = driver::readItem(item);
        if (read && read->name == name && (!role || read->role == *role))
            return item;
    }
    return nullptr;
}

bool shows(QQuickItem *root, const QString &needle)
{
    for (QQuickItem *item : allItems(root)) {
        if (item->isVisible() && drawsText(item) && item->property("text").toString().contains(needle))
            return true;
    }
    return false;
}

bool popupShown(QQuickWindow *window)
{
    QQuickItem *layer = popupLayer(window);
    if (layer == nullptr)
        return false;
    const QList<QQuickItem *> children = layer->childItems();
    return std::any_of(children.begin(), children.end(), [](QQuickItem *child) {
        // Tooltips and the toasts (which stand above the dialogs) let clicks through beside them.
        return child->isVisible()
               && !(child->parent() != nullptr
                    && (child->parent()->inherits("QQuickToolTip") || child->parent()->objectName() == QLatin1String("toasts")));
    });
}

bool restsAtEnd(QQuickItem *list)
{
    if (list == nullptr || list->property("moving").toBool())
        return false;
    const qreal end = list->property("originY").toReal() + list->property("contentHeight").toReal()
                      + list->property("bottomMargin").toReal() - list->height();
    return list->property("contentY").toReal() == end;
}

void scrollIntoView(QQuickItem *item)
{
    for (QQuickItem *parent = item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
        if (!parent->inherits("QQuickFlickable"))
            continue;
        const qreal top = item->mapToItem(parent, QPointF(0, 0)).y();
        if (top < 0 || top + item->height() > parent->height()) {
            // Never past the list's ends: a list pulled beyond them springs back under the next press.
            const qreal origin = parent->property("originY").toReal();
            const qreal last = origin + std::max<qreal>(0, parent->property("contentHeight").toReal() - parent->height());
            const qreal to = std::clamp(parent->property("contentY").toReal() + top - parent->height() / 3, origin, last);
            parent->setProperty("contentY", to);
            settle(item->window());
        }
        return;
    }
}

void click(QQuickItem *item, Qt::MouseButton button, std::optional<QPointF> at)
{
    ASSERT_NE(item, nullptr);
    QQuickWindow *window = item->window();
    ASSERT_NE(window, nullptr) << qPrintable(item->objectName());
    const QString what = QStringLiteral("%1 %2").arg(QString::fromLatin1(item->metaObject()->className()), item->objectName());
    // Like a user, click the window below once the last dialog has gone (while it closes, it
    // takes the clicks meant for the window).
    if (!within(item, popupLayer(window))) {
        EXPECT_TRUE(processEventsUntil(
            [&] {
                settle(window);
                return !popupShown(window);
            },
            kPopupsCloseMs))
            << "a popup stayed open over the window, clicking " << qPrintable(what);
    }
    // Bubbles still growing (a quote header arriving) move the rows; click once they stand still.
    // (Press and release reach the window together: a row moving on cannot take the click away.)
    const QPointF local = at.value_or(QPointF(item->width() / 2, item->height() / 2));
    QPointF last = item->mapToScene(local);
    int still = 0;
    EXPECT_TRUE(processEventsUntil(
        [&] {
            settle(window);
            const QPointF now = item->mapToScene(local);
            still = now == last ? still + 1 : 0;
            last = now;
            return still >= 3;
        },
        kStandsStillMs))
        << "kept moving: " << qPrintable(what);
    scrollIntoView(item);
    QTest::mouseClick(window, button, Qt::NoModifier, item->mapToScene(local).toPoint());
    settle(window);
}

} // namespace tolvic::test
