#pragma once

#include <QAccessible>
#include <QList>
#include <QPointF>
#include <QQuickItem>
#include <QString>

#include <functional>
#include <optional>

// What a user sees and does on a screen under test: items found by object name or, as a screen
// reader finds them, by accessible name and role (read the way the screen driver reads them); the
// texts shown; clicks through real mouse events on the window.
namespace tolvic::test {

// The first visible item below `root` (or `root` itself) with this object name (for which `also`
// holds, when given), depth first.
QQuickItem *findNamed(QQuickItem *root, const QString &objectName, const std::function<bool(QQuickItem *)> &also = {});
// The first item below `root` (or `root` itself) with this object name, shown or hidden.
QQuickItem *findAnyNamed(QQuickItem *root, const QString &objectName);
// Every visible item below `root` with this object name, depth first.
QList<QQuickItem *> allNamed(QQuickItem *root, const QString &objectName);

// The name a screen reader (and the screen driver) reads for `item`; none when it reads nothing
// there (no accessible role, or marked as ignored).
std::optional<QString> accessibleName(QQuickItem *item);
// The first visible item below `root` (or `root` itself) that a screen reader names `name` (with
// that role, when given), depth first: a control comes before its own label.
QQuickItem *findAccessible(QQuickItem *root, const QString &name, std::optional<QAccessible::Role> role = std::nullopt);

// Whether a visible item below `root` draws `needle` as (part of) its text: a label, a field, a
// text area, a message's styled text.
bool shows(QQuickItem *root, const QString &needle);

// Whether a list view stands still exactly where its content's lower edge (and its bottom
// margin) meets its own: a list shorter than the view counts as at its end wherever it is, so
// this compares the position itself.
bool restsAtEnd(QQuickItem *list);
// Scrolls the nearest list around `item` so that the item lies a third down its viewport when it
// lies outside, as a user would before clicking it (never past the list's ends).
void scrollIntoView(QQuickItem *item);

// Clicks `item` with real mouse events on its window, at `at` (in the item's coordinates) or at
// its centre, as a user does: an item of the window once no popup (dialog, menu) lies over it; an
// item in a popup once that popup reports itself opened (its enter transition is over: until then
// the click is lost), no other popup is coming or going, and the item is shown and enabled; then
// once the item stands still (rows that grow move it), scrolled into view. A popup that never
// closes or never opens fails the test. Lets the window settle after the click.
void click(QQuickItem *item, Qt::MouseButton button = Qt::LeftButton, std::optional<QPointF> at = std::nullopt);
// Waits until `local` (in the item's coordinates) has kept its place in the window over a few
// settled frames: rows that learn their height late move what lies beside them.
bool standsStill(QQuickItem *item, QPointF local = {});

// A choice from a menu, popup or dialog shown on `window`, as a user makes it: waits for the entry
// that a screen reader names `name` (with that role, when given) to be shown in an opened popup,
// then clicks it as click does. An entry that never comes fails the test.
void choose(QQuickWindow *window, const QString &name, std::optional<QAccessible::Role> role = std::nullopt);
// The same for the entry with this object name.
void chooseNamed(QQuickWindow *window, const QString &objectName);

// The popups (dialog, menu, drawer) whose content holds `item`, innermost first; none for an item
// of the window itself.
QList<QObject *> popupsAround(const QQuickItem *item);

// Whether a popup (a dialog or a menu, also while it fades; tooltips and the toasts let clicks
// through) is shown on the window's popup layer.
bool popupShown(QQuickWindow *window);

} // namespace tolvic::test
