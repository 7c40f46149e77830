/*
 * Serves rows of emoji and their names to a view, taken from the built-in table or from a list of
 * recent choices. The category and search setters store their value, announce it, then call
 * rebuild(), which works out the whole row list again. A search text wins over the category;
 * without one, category 0 shows the recents and category n the table's group n - 1. The recents
 * live outside the models, so they outlast each picker.
 */
#include "ui/composer/emoji_picker_model.h"

#include "ui/composer/emoji_table.h"

#include <QHash>

#include <algorithm>

namespace tolvic {

namespace {

struct Recent {
    QString emoji;
    QString name;
};

// Shared by every picker of the program.
std::vector<Recent> &recents()
{
    static std::vector<Recent> list;
    return list;
}

// Looks the name up in a hash built from the table on the first call. An emoji the table lacks
// gives an empty string, which makes markUsed() ignore it.
QString nameOf(const QString &emoji)
{
    static const QHash<QString, QString> names = [] {
        QHash<QString, QString> map;
        for (int i = 0; i < emoji_table::entryCount(); ++i)
            map.insert(QString::fromUtf8(emoji_table::entry(i).emoji), QString::fromUtf8(emoji_table::entry(i).name));
        return map;
    }();
    return names.value(emoji);
}

} // namespace

EmojiPickerModel::EmojiPickerModel(QObject *parent)
    : QAbstractListModel(parent)
{
    rebuild();
}

QStringList EmojiPickerModel::categories() const
{
    QStringList list{QStringLiteral("Recent")};
    for (int i = 0; i < emoji_table::groupCount(); ++i)
        list.append(QString::fromUtf8(emoji_table::groupName(i)));
    return list;
}

void EmojiPickerModel::setCurrentCategory(int category)
{
    // The upper bound is the group count itself, since "Recent" takes index 0: with 3 groups the
    // categories run from 0 to 3.
    category = std::clamp(category, 0, emoji_table::groupCount());
    if (category == m_category)
        return;
    m_category = category;
    emit currentCategoryChanged();
    rebuild();
}

void EmojiPickerModel::setSearchText(const QString &text)
{
    if (text == m_search)
        return;
    m_search = text;
    emit searchTextChanged();
    rebuild();
}

void EmojiPickerModel::markUsed(const QString &emoji)
{
    const QString name = nameOf(emoji);
    if (name.isEmpty())
        return;
    auto &list = recents();
    // Dropping the old entry first keeps an emoji from being listed twice: choosing C in A, B, C
    // gives C, A, B.
    list.erase(std::remove_if(list.begin(), list.end(), [&emoji](const Recent &recent) { return recent.emoji == emoji; }), list.end());
    list.insert(list.begin(), Recent{emoji, name});
    if (list.size() > std::size_t(kMaximumRecents))
        list.resize(kMaximumRecents);
    if (m_category == 0 && m_search.trimmed().isEmpty())
        rebuild();
}

void EmojiPickerModel::clearRecents()
{
    // No model is told, so rows already shown stay until the next rebuild().
    recents().clear();
}

void EmojiPickerModel::rebuild()
{
    std::vector<Row> rows;
    const QString needle = m_search.trimmed().toLower();
    if (!needle.isEmpty()) {
        for (int i = 0; i < emoji_table::entryCount(); ++i) {
            const emoji_table::Entry &entry = emoji_table::entry(i);
            const QString name = QString::fromUtf8(entry.name);
            if (name.toLower().contains(needle))
                rows.push_back(Row{QString::fromUtf8(entry.emoji), name});
        }
    } else if (m_category == 0) {
        for (const Recent &recent : recents())
            rows.push_back(Row{recent.emoji, recent.name});
    } else {
        for (int i = 0; i < emoji_table::entryCount(); ++i) {
            const emoji_table::Entry &entry = emoji_table::entry(i);
            if (entry.group == m_category - 1)
                rows.push_back(Row{QString::fromUtf8(entry.emoji), QString::fromUtf8(entry.name)});
        }
    }
    // The rows are complete before the reset starts, so views see either the old list or the new
    // one.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    emit countChanged();
}

int EmojiPickerModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant EmojiPickerModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows[std::size_t(index.row())];
    switch (role) {
    case EmojiRole:
    case Qt::DisplayRole:
        return row.emoji;
    case NameRole:
        return row.name;
    default:
        return {};
    }
}

QHash<int, QByteArray> EmojiPickerModel::roleNames() const
{
    return {{EmojiRole, "emoji"}, {NameRole, "name"}};
}

} // namespace tolvic
