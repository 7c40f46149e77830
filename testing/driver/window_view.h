#pragma once

#include <QAccessible>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tolvic::driver {

// One item the window shows, as a screen reader would name it: its accessible role and name,
// what it holds (the value of a text field, never of a password field) and where it is.
struct ShownItem {
    QPointer<QQuickItem> item;
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString value;
    QString description;
    // The parts of its text drawn bold: the whole text of a bold text item, or what an item that
    // draws styled text reports as its `boldTexts`.
    QStringList bold;
    QRectF rect; // in window coordinates, cut to what is on screen
    bool enabled = true;
    bool focused = false;
    bool checked = false;
    bool password = false;
    // Where it is shown: the list and its row, the dialog, the toast (-1 for none).
    int list = -1;
    int row = -1;
    int dialog = -1;
    int toast = -1;

    // The texts a user reads on it: its name, its value and its description.
    QStringList texts() const;
    QJsonObject toJson() const;
};

// A row of a list (a delegate, a section header) that is on screen.
struct ShownRow {
    QPointer<QQuickItem> item;
    QRectF rect;
    std::vector<int> items; // indexes into WindowView::items, in reading order

    QStringList texts(const std::vector<ShownItem> &all) const;
};

struct ShownList {
    QPointer<QQuickItem> item;
    QString name;
    QRectF rect;
    std::vector<ShownRow> rows; // top to bottom (left to right for rows at the same height)
};

// A dialog, menu or other popup, an item with the dialog role (a screen over the others) or a
// toast (an item with the alert role).
struct ShownDialog {
    QPointer<QQuickItem> item;
    QString name;
    QAccessible::Role role = QAccessible::Dialog;
    QRectF rect;
    // How many items were read before it: those lie below it.
    int itemsBefore = 0;
    // A popup that blocks the input to everything below it (a modal dialog, also while it fades).
    bool modal = false;
};

// One look at the window: every item on screen that has an accessible role, in the
// order of the item tree, with the lists, their rows, the dialogs and the toasts they belong to.
// Items that are hidden, fully transparent, outside the window or clipped away are not shown;
// items marked Accessible.ignored are skipped (their children are not).
class WindowView {
public:
    explicit WindowView(QQuickWindow *window);

    const std::vector<ShownItem> &items() const { return m_items; }
    const std::vector<ShownList> &lists() const { return m_lists; }
    const std::vector<ShownDialog> &dialogs() const { return m_dialogs; }
    const std::vector<ShownDialog> &toasts() const { return m_toasts; }

    // What a user sees, as one JSON object: the items outside lists, dialogs and toasts, the
    // lists with their rows, the dialogs with their items, the toasts with their texts, and the
    // item holding the keyboard focus.
    QJsonObject toJson() const;
    QJsonObject rowJson(const ShownList &list, const ShownRow &row) const;

    // The list named `name` (its accessible name), if shown.
    const ShownList *list(const QString &name) const;
    // The readable item that holds the keyboard focus (or the nearest readable one around it).
    static std::optional<ShownItem> focusOf(QQuickWindow *window);
    // Whether `item` lies inside `ancestor` (or is it).
    static bool within(const QQuickItem *item, const QQuickItem *ancestor);
    // The dialog or menu shown above items()[index] that would take a click on its centre: a
    // modal popup above it (a modal dialog takes every click outside itself until it has
    // closed), or a popup lying over that point. Null when the click reaches the item.
    const ShownDialog *coveredBy(int index) const;
    // The dialog or menu holding the item while it is still coming in (its enter transition
    // runs): a user waits until it has opened before clicking in it.
    const ShownDialog *openingAround(int index) const;

private:
    struct Context {
        int list = -1;
        int row = -1;
        int dialog = -1;
        int toast = -1;
        qreal opacity = 1.0;
        QRectF clip;
        // The name of the control this item belongs to: its own label repeats it.
        QString controlName;
        bool controlIsListItem = false;
    };
    void visit(QQuickItem *item, Context context);

    QQuickWindow *m_window;
    std::vector<ShownItem> m_items;
    std::vector<ShownList> m_lists;
    std::vector<ShownDialog> m_dialogs;
    std::vector<ShownDialog> m_toasts;
    std::optional<ShownItem> m_focus;
};

// What a screen reader would be told of `item` itself: the Accessible properties set on it (in QML
// or by the control itself), and otherwise what Qt Quick's defaults give its type. None when the
// item is not readable (no role, or marked as ignored). Where it is and whether it is on screen
// are left out (WindowView reads those).
std::optional<ShownItem> readItem(QQuickItem *item);

// The name of an accessible role ("Button", "StaticText", …) and back (case-insensitive).
QString roleName(QAccessible::Role role);
std::optional<QAccessible::Role> roleNamed(const QString &name);

} // namespace tolvic::driver
