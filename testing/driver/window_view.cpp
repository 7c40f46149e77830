/*
 * Walks a window's item tree once, at construction, and keeps a flat snapshot of what can be read
 * on it. visit descends in painting order with a context of its own for each branch, asks readItem
 * what an item is and stores the answer in m_items, with numbers that tie it to its list, row,
 * dialog or toast. That order matters later: coveredBy uses it to tell what lies below a dialog.
 * The queries and toJson work from the stored vectors, but still read some live properties through
 * the item pointers.
 */
#include "window_view.h"

#include <QFont>
#include <QJsonArray>
#include <QMetaEnum>

#include <algorithm>

namespace tolvic::driver {

namespace {

const QMetaEnum &roles()
{
    static const QMetaEnum meta = QMetaEnum::fromType<QAccessible::Role>();
    return meta;
}

// The attached Accessible object of a QML item, when the item has one.
const QObject *accessibleAttached(const QQuickItem *item)
{
    for (const QObject *child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child;
    }
    return nullptr;
}

QJsonArray rectJson(const QRectF &rect)
{
    // Rounds outwards to whole pixels, so no covered part is lost: x 10.4 with width 20.2 ends at
    // 30.6 and becomes x 10, width 21.
    const QRect r = rect.toAlignedRect();
    return QJsonArray{r.x(), r.y(), r.width(), r.height()};
}

// The roles whose name visit hands down, so that labels repeating it are dropped. Adding a role
// here makes such labels disappear.
bool isControl(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::Link:
    case QAccessible::ListItem:
    case QAccessible::EditableText:
    case QAccessible::ComboBox:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
        return true;
    default:
        return false;
    }
}

bool isListView(const QQuickItem *item)
{
    return item->inherits("QQuickItemView");
}

// The role Qt Quick gives items of this type when nothing else was said.
QAccessible::Role roleByType(const QQuickItem *item)
{
    struct Kind {
        const char *className;
        QAccessible::Role role;
    };
    // Most derived first.
    static const Kind kinds[] = {
        {"QQuickPopupItem", QAccessible::Dialog},        {"QQuickTabButton", QAccessible::PageTab},
        {"QQuickMenuItem", QAccessible::MenuItem},       {"QQuickCheckDelegate", QAccessible::CheckBox},
        {"QQuickSwitchDelegate", QAccessible::CheckBox}, {"QQuickRadioDelegate", QAccessible::RadioButton},
        {"QQuickItemDelegate", QAccessible::ListItem},   {"QQuickCheckBox", QAccessible::CheckBox},
        {"QQuickSwitch", QAccessible::CheckBox},         {"QQuickRadioButton", QAccessible::RadioButton},
        {"QQuickAbstractButton", QAccessible::Button},   {"QQuickComboBox", QAccessible::ComboBox},
        {"QQuickSlider", QAccessible::Slider},           {"QQuickProgressBar", QAccessible::ProgressBar},
        {"QQuickTextInput", QAccessible::EditableText},  {"QQuickTextEdit", QAccessible::EditableText},
        {"QQuickText", QAccessible::StaticText},         {"QQuickItemView", QAccessible::List},
    };
    // inherits also matches base classes, so the first hit decides: a QQuickCheckBox is a
    // QQuickAbstractButton too and would come out as Button if that entry stood first.
    for (const Kind &kind : kinds) {
        if (item->inherits(kind.className))
            return kind.role;
    }
    return QAccessible::NoRole;
}

// A popup's role by the kind of popup (its visual item says only that it is a popup).
QAccessible::Role popupRole(const QObject *popup)
{
    if (popup->inherits("QQuickMenu"))
        return QAccessible::PopupMenu;
    if (popup->inherits("QQuickToolTip"))
        return QAccessible::ToolTip;
    return QAccessible::Dialog;
}

// The popup (Popup, Dialog, Menu, …) whose visual item `item` is.
const QObject *popupOf(const QQuickItem *item)
{
    return item->inherits("QQuickPopupItem") ? item->parent() : nullptr;
}

// The name an item of this type has when none was given: a button's or a text's text, a
// field's placeholder, a dialog's title.
QString nameByType(const QQuickItem *item, QAccessible::Role role)
{
    if (const QObject *popup = popupOf(item))
        return popup->property(popup->inherits("QQuickToolTip") ? "text" : "title").toString();
    // Returns before the text lookup below, so what was typed into the field, a password included,
    // does not become its name.
    if (role == QAccessible::EditableText)
        return item->property("placeholderText").toString();
    const QVariant text = item->property("text");
    return text.isValid() ? text.toString() : QString();
}

} // namespace

// Explicit Accessible properties win and the item's type fills the gaps. The role is settled
// first, because the fallback name, the value and the bold texts are chosen by it.
std::optional<ShownItem> readItem(QQuickItem *item)
{
    const QObject *attached = accessibleAttached(item);
    if (attached && attached->property("ignored").toBool())
        return std::nullopt;
    ShownItem shown;
    shown.item = item;
    if (attached)
        shown.role = static_cast<QAccessible::Role>(attached->property("role").toInt());
    // Popups are asked before the type table, which would call a menu or a tooltip a plain Dialog.
    if (shown.role == QAccessible::NoRole)
        shown.role = popupOf(item) ? popupRole(popupOf(item)) : roleByType(item);
    if (shown.role == QAccessible::NoRole)
        return std::nullopt;
    if (attached) {
        shown.name = attached->property("name").toString();
        shown.description = attached->property("description").toString();
    }
    if (shown.name.isEmpty())
        shown.name = nameByType(item, shown.role);
    if (shown.role == QAccessible::EditableText) {
        // A field that hides what it holds is read as a password field; its text never.
        const QVariant echo = item->property("echoMode");
        shown.password = echo.isValid() && echo.toInt() != 0;
        if (!shown.password)
            shown.value = item->property("text").toString();
    } else if (shown.role == QAccessible::ComboBox) {
        shown.value = item->property("displayText").toString();
    } else if (shown.role == QAccessible::Slider || shown.role == QAccessible::ProgressBar) {
        shown.value = item->property("value").toString();
    }
    const QVariant boldTexts = item->property("boldTexts");
    if (boldTexts.isValid()) {
        shown.bold = boldTexts.toStringList();
    } else if (shown.role == QAccessible::StaticText) {
        const QVariant font = item->property("font");
        const QString text = item->property("text").toString();
        if (font.canConvert<QFont>() && font.value<QFont>().weight() >= QFont::DemiBold && !text.isEmpty())
            shown.bold = QStringList{text};
    }
    shown.checked = item->property("checkable").toBool() && item->property("checked").toBool();
    shown.enabled = item->isEnabled();
    // Active focus also holds for the focus scopes around the focused item, so several items can
    // carry this flag at once.
    shown.focused = item->hasActiveFocus();
    // A text that shows nothing is not read.
    if (shown.role == QAccessible::StaticText && shown.name.isEmpty() && shown.description.isEmpty())
        return std::nullopt;
    return shown;
}

QString roleName(QAccessible::Role role)
{
    // A value without a key comes out as its number. roleNamed compares keys only, so it does not
    // turn that number back into a role.
    const char *key = roles().valueToKey(role);
    return key ? QString::fromLatin1(key) : QString::number(role);
}

std::optional<QAccessible::Role> roleNamed(const QString &name)
{
    for (int i = 0; i < roles().keyCount(); ++i) {
        if (name.compare(QLatin1String(roles().key(i)), Qt::CaseInsensitive) == 0)
            return static_cast<QAccessible::Role>(roles().value(i));
    }
    return std::nullopt;
}

QStringList ShownItem::texts() const
{
    QStringList out;
    for (const QString &text : {name, value, description}) {
        if (!text.isEmpty() && !out.contains(text))
            out.append(text);
    }
    return out;
}

QJsonObject ShownItem::toJson() const
{
    // Role, name and rect are always written, the rest only when it says something: a missing
    // "enabled" means true, a missing "checked" means false.
    QJsonObject out{{"role", roleName(role)}, {"name", name}, {"rect", rectJson(rect)}};
    if (!value.isEmpty())
        out.insert(QStringLiteral("value"), value);
    if (!description.isEmpty() && description != name)
        out.insert(QStringLiteral("description"), description);
    if (!enabled)
        out.insert(QStringLiteral("enabled"), false);
    if (focused)
        out.insert(QStringLiteral("focused"), true);
    if (checked)
        out.insert(QStringLiteral("checked"), true);
    if (password)
        out.insert(QStringLiteral("password"), true);
    if (!bold.isEmpty())
        out.insert(QStringLiteral("bold"), QJsonArray::fromStringList(bold));
    return out;
}

QStringList ShownRow::texts(const std::vector<ShownItem> &all) const
{
    QStringList out;
    // The indexes count into the items of the view that built this row; at() throws for one out of
    // range.
    for (int index : items)
        out += all.at(static_cast<std::size_t>(index)).texts();
    return out;
}

WindowView::WindowView(QQuickWindow *window)
    : m_window(window)
{
    if (!window || !window->contentItem())
        return;
    Context root;
    root.clip = QRectF(QPointF(0, 0), window->size());
    visit(window->contentItem(), root);
    // Rows may be reordered and erased only now that the walk is over, because visit finds them by
    // their position.
    for (ShownList &list : m_lists) {
        std::stable_sort(list.rows.begin(), list.rows.end(), [](const ShownRow &a, const ShownRow &b) {
            // qFuzzyCompare does not work against 0, hence the shift by 1: a row at the top edge
            // is compared as 1. Rows of equal height on screen, as in a grid, are ordered from the
            // left.
            if (!qFuzzyCompare(a.rect.top() + 1, b.rect.top() + 1))
                return a.rect.top() < b.rect.top();
            return a.rect.left() < b.rect.left();
        });
        // Rows that show nothing readable (spacers, the list's own furniture) are not rows to a reader.
        list.rows.erase(
            std::remove_if(list.rows.begin(), list.rows.end(), [](const ShownRow &row) { return row.rect.isEmpty() || row.items.empty(); }),
            list.rows.end());
    }
    // Read apart from the walk, so the focus is reported even when its item is scrolled or clipped
    // away. Its rect stays empty.
    m_focus = focusOf(window);
}

std::optional<ShownItem> WindowView::focusOf(QQuickWindow *window)
{
    if (!window)
        return std::nullopt;
    for (QQuickItem *item = window->activeFocusItem(); item; item = item->parentItem()) {
        if (std::optional<ShownItem> read = readItem(item))
            return read;
    }
    return std::nullopt;
}

// Reads the item, then its children. The context is passed by value, so what is set here reaches
// the descendants but not the siblings. It holds indexes rather than pointers, because the vectors
// grow during the walk and may move their elements.
void WindowView::visit(QQuickItem *item, Context context)
{
    if (!item->isVisible())
        return;
    // Anything not fully transparent is on screen. A popup counts as shown for as long as it is
    // visible, also while it fades out: until it is gone it takes the clicks meant for what is
    // below it.
    if (!item->inherits("QQuickPopupItem"))
        context.opacity *= item->opacity();
    // Opacity multiplies down the tree: 0.5 inside 0.5 is 0.25 and still shown, while everything
    // below a 0 stays at 0, so the whole subtree can be left out.
    if (context.opacity <= 0.0)
        return;
    const QRectF sceneRect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // An empty result keeps the item itself out, but its children are still visited unless it is a
    // list view: a parent without a size can hold items that show.
    const QRectF onScreen = sceneRect.intersected(context.clip);

    // A new row: a child of a list's content item.
    if (context.list >= 0 && context.row < 0) {
        ShownList &list = m_lists.at(static_cast<std::size_t>(context.list));
        if (item->parentItem() == list.item->property("contentItem").value<QQuickItem *>()) {
            // Recorded before the item is read, so a delegate without a role still opens a row.
            // The constructor removes rows that end up with nothing in them.
            list.rows.push_back(ShownRow{item, onScreen, {}});
            context.row = static_cast<int>(list.rows.size()) - 1;
        }
    }

    std::optional<ShownItem> read = readItem(item);
    // A control's own labels repeat (parts of) its name: they are read once, as the control. A
    // list item may hold more than its name says (a message's texts): only a repeat of the whole
    // name goes there.
    if (read && read->role == QAccessible::StaticText && !context.controlName.isEmpty()
        && (context.controlIsListItem ? read->name == context.controlName : context.controlName.contains(read->name)))
        read.reset();
    // Labels further down are held against this name. Under a Button "Save file" the label "Save"
    // is dropped; under a ListItem "Save file" it stays, and only a label "Save file" is dropped.
    // A nested control replaces the name for its own subtree.
    if (read && isControl(read->role)) {
        context.controlName = read->name;
        context.controlIsListItem = read->role == QAccessible::ListItem;
    }
    // A popup's visual item counts even when readItem gives nothing for it, since it still lies
    // over other items. It then gets an empty name and the Dialog role.
    const bool dialog =
        item->inherits("QQuickPopupItem") || (read && (read->role == QAccessible::Dialog || read->role == QAccessible::PopupMenu));
    const bool toast = read && read->role == QAccessible::AlertMessage;
    if (dialog && !onScreen.isEmpty()) {
        const QObject *popup = popupOf(item);
        // The dialog itself does not enter m_items, so the size at this moment is both the number
        // of items read before it and the index the next item will get.
        m_dialogs.push_back(ShownDialog{item, read ? read->name : QString(), read ? read->role : QAccessible::Dialog, onScreen,
                                        static_cast<int>(m_items.size()), popup && popup->property("modal").toBool()});
        context.dialog = static_cast<int>(m_dialogs.size()) - 1;
        // A dialog starts a context of its own: it is not a row of the list below it.
        context.list = -1;
        context.row = -1;
    } else if (toast && !onScreen.isEmpty()) {
        m_toasts.push_back(ShownDialog{item, read->name, read->role, onScreen});
        context.toast = static_cast<int>(m_toasts.size()) - 1;
    } else if (read && !onScreen.isEmpty()) {
        read->rect = onScreen;
        read->list = context.list;
        read->row = context.row;
        read->dialog = context.dialog;
        read->toast = context.toast;
        m_items.push_back(std::move(*read));
        if (context.row >= 0)
            m_lists.at(static_cast<std::size_t>(context.list))
                .rows.at(static_cast<std::size_t>(context.row))
                .items.push_back(static_cast<int>(m_items.size()) - 1);
    }

    if (isListView(item)) {
        if (onScreen.isEmpty())
            return;
        ShownList list;
        list.item = item;
        list.rect = onScreen;
        if (const QObject *attached = accessibleAttached(item))
            list.name = attached->property("name").toString();
        m_lists.push_back(std::move(list));
        // Set after the view's own item was stored, so that item belongs to the surroundings. For
        // a list inside a row, the items go to the inner list and not to the outer row.
        context.list = static_cast<int>(m_lists.size()) - 1;
        context.row = -1;
    }
    if (item->clip())
        context.clip = onScreen;
    // Children in painting order: lower z first, then the order of the tree.
    QList<QQuickItem *> children = item->childItems();
    // The stable sort keeps tree order for equal z: children with z 1, 0, 0 are visited second,
    // third, first. What is read later is painted on top, and coveredBy depends on that.
    std::stable_sort(children.begin(), children.end(), [](const QQuickItem *a, const QQuickItem *b) { return a->z() < b->z(); });
    for (QQuickItem *child : children)
        visit(child, context);
}

const ShownList *WindowView::list(const QString &name) const
{
    // When lists share a name, the first one walked wins. The pointer goes into m_lists, so it
    // lasts no longer than the view.
    for (const ShownList &list : m_lists) {
        if (list.name == name)
            return &list;
    }
    return nullptr;
}

bool WindowView::within(const QQuickItem *item, const QQuickItem *ancestor)
{
    for (const QQuickItem *p = item; p; p = p->parentItem()) {
        if (p == ancestor)
            return true;
    }
    return false;
}

const ShownDialog *WindowView::coveredBy(int index) const
{
    const ShownItem &shown = m_items.at(static_cast<std::size_t>(index));
    if (!shown.item)
        return nullptr;
    // A modal popup's scrim lies right on the window's overlay: it is there to be clicked.
    const QQuickItem *parent = shown.item->parentItem();
    const bool scrim = parent && parent->inherits("QQuickOverlay") && !shown.item->inherits("QQuickPopupItem");
    const QPointF centre = shown.rect.center();
    for (const ShownDialog &dialog : m_dialogs) {
        // Passes over dialogs that are gone, that were read before the item or that hold it. With
        // itemsBefore 5, items 0 to 4 lie below the dialog, and item 5 was read after it.
        if (!dialog.item || dialog.itemsBefore <= index || within(shown.item, dialog.item))
            continue;
        // Tooltips come and go with the pointer and let clicks through.
        if (dialog.role == QAccessible::ToolTip)
            continue;
        // A modal dialog covers an item wherever it lies, but for a scrim only the dialog's own
        // area counts. In a 400x300 window the centre of a full-size scrim is 200,150, so a dialog
        // at 100,100 sized 200x100 covers it.
        if ((dialog.modal && !scrim) || dialog.rect.contains(centre))
            return &dialog;
    }
    return nullptr;
}

const ShownDialog *WindowView::openingAround(int index) const
{
    const ShownItem &shown = m_items.at(static_cast<std::size_t>(index));
    if (!shown.item)
        return nullptr;
    for (const ShownDialog &dialog : m_dialogs) {
        if (!dialog.item || !within(shown.item, dialog.item))
            continue;
        const QObject *popup = popupOf(dialog.item);
        // The property must exist before its value counts: a missing one would read as false, and
        // the dialog would seem to be opening for good. Items that merely have the dialog role
        // have no popup and are passed over.
        if (popup && popup->metaObject()->indexOfProperty("opened") >= 0 && !popup->property("opened").toBool())
            return &dialog;
    }
    return nullptr;
}

QJsonObject WindowView::rowJson(const ShownList &, const ShownRow &row) const
{
    QJsonArray texts;
    for (const QString &text : row.texts(m_items))
        texts.append(text);
    QJsonObject out{{"texts", texts}, {"rect", rectJson(row.rect)}};
    // A ShownRow stores no name, so it is read from the live item. Once the delegate has been
    // destroyed the pointer is null and the name is left out.
    if (const QObject *attached = row.item ? accessibleAttached(row.item.data()) : nullptr) {
        const QString name = attached->property("name").toString();
        if (!name.isEmpty())
            out.insert(QStringLiteral("name"), name);
    }
    return out;
}

QJsonObject WindowView::toJson() const
{
    QJsonArray items;
    for (const ShownItem &item : m_items) {
        // Grouped items are written with their group instead. An item in a list inside a dialog
        // can appear twice, in its row and among the dialog's items.
        if (item.list < 0 && item.dialog < 0 && item.toast < 0)
            items.append(item.toJson());
    }
    QJsonArray lists;
    for (const ShownList &list : m_lists) {
        QJsonArray rows;
        for (const ShownRow &row : list.rows)
            rows.append(rowJson(list, row));
        lists.append(QJsonObject{{"name", list.name}, {"rect", rectJson(list.rect)}, {"rows", rows}});
    }
    // The member pointer lets one loop serve dialogs and toasts: an item belongs to group i when
    // that field equals i. For nested dialogs the field holds the innermost, so the outer one does
    // not repeat the item.
    const auto grouped = [this](const std::vector<ShownDialog> &groups, int ShownItem::*field) {
        QJsonArray out;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            QJsonArray inside;
            for (const ShownItem &item : m_items) {
                if (item.*field == static_cast<int>(i))
                    inside.append(item.toJson());
            }
            out.append(QJsonObject{
                {"role", roleName(groups[i].role)}, {"name", groups[i].name}, {"rect", rectJson(groups[i].rect)}, {"items", inside}});
        }
        return out;
    };
    // The size is read at this moment while the rects date from construction, so the window must
    // still exist when this is called.
    QJsonObject out{{"width", m_window ? m_window->width() : 0},
                    {"height", m_window ? m_window->height() : 0},
                    {"items", items},
                    {"lists", lists},
                    {"dialogs", grouped(m_dialogs, &ShownItem::dialog)},
                    {"toasts", grouped(m_toasts, &ShownItem::toast)}};
    if (m_focus) {
        QJsonObject focus{{"role", roleName(m_focus->role)}, {"name", m_focus->name}};
        out.insert(QStringLiteral("focus"), focus);
    }
    return out;
}

} // namespace tolvic::driver
