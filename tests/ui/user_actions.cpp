#include "user_actions.h"

#include "qml_harness.h"
#include "support/run_task.h"
#include "window_view.h"

#include <QPointer>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvic::test {

namespace {

constexpr int kPopupsCloseMs = 20000;
constexpr int kPopupOpensMs = 20000;
constexpr int kChoiceShowsMs = 60000;
constexpr int kStandsStillMs = 60000;

// The window's popup layer, when some popup has made one.
QQuickItem *popupLayer(QQuickWindow *window)
{
    if (window == nullptr)
        return nullptr;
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

// The popups whose items lie on the window's popup layer, tooltips left out (they come and go
// with the pointer and let clicks through).
QList<QObject *> popupsOnLayer(QQuickWindow *window)
{
    QList<QObject *> popups;
    if (QQuickItem *layer = popupLayer(window)) {
        for (QQuickItem *child : layer->childItems()) {
            QObject *popup = child->inherits("QQuickPopupItem") ? child->parent() : nullptr;
            if (popup != nullptr && !popup->inherits("QQuickToolTip"))
                popups.append(popup);
        }
    }
    return popups;
}

// A popup coming in or going out: shown, but not (or no longer) opened. Its items move, and a
// click on them is lost.
bool inTransition(const QObject *popup)
{
    return popup->property("visible").toBool() && !popup->property("opened").toBool();
}

// Whether a user can choose `item` in its popup now: every popup around it has opened, no other
// popup is coming or going, and the item is shown and enabled.
bool choosable(QQuickItem *item)
{
    const QList<QObject *> around = popupsAround(item);
    if (around.isEmpty() || !item->isVisible() || !item->isEnabled())
        return false;
    if (std::any_of(around.begin(), around.end(), [](const QObject *popup) { return !popup->property("opened").toBool(); }))
        return false;
    const QList<QObject *> others = popupsOnLayer(item->window());
    return std::none_of(others.begin(), others.end(), [&](const QObject *popup) { return !around.contains(popup) && inTransition(popup); });
}

// The popups on the window's layer with their states, for a failure message.
QString describePopups(QQuickWindow *window)
{
    QStringList seen;
    for (const QObject *popup : popupsOnLayer(window)) {
        seen.append(QStringLiteral("%1 \"%2\" (%3, %4)")
                        .arg(QString::fromLatin1(popup->metaObject()->className()), popup->objectName(),
                             popup->property("visible").toBool() ? QStringLiteral("shown") : QStringLiteral("hidden"),
                             popup->property("opened").toBool() ? QStringLiteral("opened") : QStringLiteral("not opened")));
    }
    return seen.isEmpty() ? QStringLiteral("no popups") : seen.join(QStringLiteral(", "));
}

// Waits for the item that `find` answers to be choosable in its popup, then clicks it.
void chooseFound(QQuickWindow *window, const QString &what, const std::function<QQuickItem *(QQuickItem *)> &find)
{
    ASSERT_NE(window, nullptr);
    QQuickItem *chosen = nullptr;
    const bool shown = processEventsUntil(
        [&] {
            settle(window);
            QQuickItem *layer = popupLayer(window);
            chosen = layer != nullptr ? find(layer) : nullptr;
            return chosen != nullptr && choosable(chosen);
        },
        kChoiceShowsMs);
    ASSERT_TRUE(shown) << qPrintable(what) << (chosen != nullptr ? " never became choosable" : " never showed in a popup") << "; "
                       << qPrintable(describePopups(window));
    click(chosen);
}

// Text items, and items that lay out styled text of their own (a message's spans).
bool drawsText(const QQuickItem *item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")
           || item->inherits("tolvic::SpanText");
}

} // namespace

QList<QObject *> popupsAround(const QQuickItem *item)
{
    QList<QObject *> popups;
    for (const QQuickItem *parent = item; parent != nullptr; parent = parent->parentItem()) {
        if (parent->inherits("QQuickPopupItem") && parent->parent() != nullptr)
            popups.append(parent->parent());
    }
    return popups;
}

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
    if (popupsAround(item).isEmpty()) {
        // Like a user, click the window below once the last dialog has gone (while it closes, it
        // takes the clicks meant for the window).
        EXPECT_TRUE(processEventsUntil(
            [&] {
                settle(window);
                return !popupShown(window);
            },
            kPopupsCloseMs))
            << "a popup stayed open over the window, clicking " << qPrintable(what);
    } else {
        // An entry of a menu, popup or dialog: chosen once its popup has opened. While the popup
        // comes in, the click is lost (and a menu that just closed is still going).
        QPointer<QQuickItem> guarded(item);
        ASSERT_TRUE(processEventsUntil(
            [&] {
                settle(window);
                return guarded.isNull() || choosable(item);
            },
            kPopupOpensMs))
            << qPrintable(what) << " never became choosable: " << (item->isVisible() ? "shown" : "hidden") << ", "
            << (item->isEnabled() ? "enabled" : "disabled") << "; " << qPrintable(describePopups(window));
        ASSERT_FALSE(guarded.isNull()) << qPrintable(what) << " went with its popup before it was clicked";
    }
    // Bubbles still growing (a quote header arriving) move the rows; click once they stand still.
    // (Press and release reach the window together: a row moving on cannot take the click away.)
    const QPointF local = at.value_or(QPointF(item->width() / 2, item->height() / 2));
    EXPECT_TRUE(standsStill(item, local)) << "kept moving: " << qPrintable(what);
    scrollIntoView(item);
    QTest::mouseClick(window, button, Qt::NoModifier, item->mapToScene(local).toPoint());
    settle(window);
}

namespace {

// Whether an animation is scrolling a list or other flickable that `item` lies in (a scroll to the
// newest message). Its steps follow a timer, not the frames: a few frames in a row can show the
// item in one place while the animation is about to move it.
bool scrolledByAnimation(QQuickItem *item)
{
    QList<QObject *> flickables;
    for (QQuickItem *parent = item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
        if (parent->inherits("QQuickFlickable"))
            flickables.append(parent);
    }
    if (flickables.isEmpty())
        return false;
    for (QObject *object : item->window()->contentItem()->findChildren<QObject *>()) {
        if (object->inherits("QQuickPropertyAnimation") && object->property("running").toBool()
            && flickables.contains(object->property("target").value<QObject *>()))
            return true;
    }
    return false;
}

} // namespace

bool standsStill(QQuickItem *item, QPointF local)
{
    QPointF last = item->mapToScene(local);
    int still = 0;
    return processEventsUntil(
        [&] {
            settle(item->window());
            const QPointF now = item->mapToScene(local);
            still = now == last && !scrolledByAnimation(item) ? still + 1 : 0;
            last = now;
            return still >= 3;
        },
        kStandsStillMs);
}

void choose(QQuickWindow *window, const QString &name, std::optional<QAccessible::Role> role)
{
    chooseFound(window, QStringLiteral("\"%1\"").arg(name), [&](QQuickItem *layer) { return findAccessible(layer, name, role); });
}

void chooseNamed(QQuickWindow *window, const QString &objectName)
{
    chooseFound(window, objectName, [&](QQuickItem *layer) { return findNamed(layer, objectName); });
}

} // namespace tolvic::test
