#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace tolvic {

// The emoji picker's grid: the recently used emoji (the first category), one of the emoji groups,
// or the emoji whose English name contains the search text. The recently used ones are kept for
// as long as the program runs, the latest first.
class EmojiPickerModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // "Recent" and the emoji groups, in the picker's order.
    Q_PROPERTY(QStringList categories READ categories CONSTANT)
    Q_PROPERTY(int currentCategory READ currentCategory WRITE setCurrentCategory NOTIFY currentCategoryChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // The recent category is shown and nothing was used yet: "No Recents".
    Q_PROPERTY(bool showsNoRecents READ showsNoRecents NOTIFY countChanged)

public:
    enum Role {
        EmojiRole = Qt::UserRole + 100, /**< The emoji's text. */
        NameRole,                       /**< Its English name. */
    };

    static constexpr int kMaximumRecents = 28;

    explicit EmojiPickerModel(QObject *parent = nullptr);

    QStringList categories() const;
    int currentCategory() const { return m_category; }
    void setCurrentCategory(int category);
    QString searchText() const { return m_search; }
    void setSearchText(const QString &text);
    bool showsNoRecents() const { return m_search.trimmed().isEmpty() && m_category == 0 && m_rows.empty(); }

    // Records the choice among the recently used ones.
    Q_INVOKABLE void markUsed(const QString &emoji);
    // Forgets the recently used ones (tests).
    static void clearRecents();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void currentCategoryChanged();
    void searchTextChanged();
    void countChanged();

private:
    struct Row {
        QString emoji;
        QString name;
    };
    void rebuild();

    int m_category = 0;
    QString m_search;
    std::vector<Row> m_rows;
};

} // namespace tolvic
