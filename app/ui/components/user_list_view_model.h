#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "backend/repository/select_query.h"
#include "ui/components/keyed_list_model.h"
#include "ui/components/view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace tolvic {

// loading(), or loaded(allUsers, filteredUsers): the contacts in the order of their query and
// those of them that pass the filter. The lists are shared, never changed once made.
struct UserListState {
    using Users = std::shared_ptr<const std::vector<User>>;

    bool isLoading = true;
    Users allUsers;
    Users filteredUsers;

    static UserListState loading() { return {}; }
    static UserListState loaded(std::vector<User> allUsers, std::vector<User> filteredUsers);
    static UserListState loaded(Users allUsers, Users filteredUsers);

    const std::vector<User> &all() const;
    const std::vector<User> &filtered() const;
    bool operator==(const UserListState &other) const;
    QString toString() const;
};

// One row of the grouped list: the user, the name it is shown and sorted by, its section (the
// first character a reader sees in the name) and whether it opens that section.
struct UserListEntry {
    User user;
    QString fullName;
    QString section;
    // The section's place among the sections and the user's place in the list the entry was made
    // from (set while grouping; not part of what is shown).
    int sectionRank = 0;
    int userIndex = -1;
    bool operator==(const UserListEntry &other) const
    {
        return user == other.user && fullName == other.fullName && section == other.section;
    }
};

// The rows the list shows: the filtered contacts sorted into their sections.
class UserListModel : public tolvic::KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by UserListViewModel")

public:
    enum Role {
        UserIdRole = Qt::UserRole + 1, /**< The user's id. */
        FullNameRole,                  /**< First name, a blank, last name. */
        EmailRole,
        ProfilePictureRole, /**< The picture's blob id; "" without one. */
        SectionRole,        /**< The section's header text. */
    };

    explicit UserListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The shown rows (a copy).
    std::vector<UserListEntry> entries() const;
    const UserListEntry &at(int row) const { return *m_rows[std::size_t(row)]; }
    // The shown rows become `next` through the given steps (worked out against the shown rows).
    // Rows are pointers into the shared lists, so that a step costs no copies of entries.
    void apply(const std::vector<ListDiffStep> &steps, std::shared_ptr<const std::vector<UserListEntry>> next);

private:
    std::shared_ptr<const std::vector<UserListEntry>> m_shown;
    std::vector<const UserListEntry *> m_rows;
};

// The contacts of a user list (UserListCubit): watches the signed-in user's contacts (added, not
// deleted, by first name), keeps those that pass the filter and hands them to the grouped list
// sorted into sections. While the whole list is read, the first rows in list order (read through
// the index kept in that order) are shown at once; the whole list then joins them as insertions.
// Mapping, sorting and the comparison of a new list with the shown rows run off the UI thread, one
// run at a time, the latest input winning; a new filter over the list in memory is applied at
// once (a scan, no read and no sort).
class UserListViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool hasRows READ hasRows NOTIFY hasRowsChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY stateChanged)
    Q_PROPERTY(QString filter READ filter WRITE updateFilter NOTIFY filterChanged)
    Q_PROPERTY(tolvic::UserListModel *model READ model CONSTANT)

public:
    // Takes the user repository from the service registry; without a signed-in
    // user it stays loading.
    explicit UserListViewModel(QObject *parent = nullptr);
    ~UserListViewModel() override;

    const UserListState &state() const { return m_state; }
    bool isLoading() const { return m_state.isLoading; }
    // Loaded, and nobody passes the filter.
    bool isEmpty() const { return !m_state.isLoading && m_state.filtered().empty(); }
    // Rows are shown: the first rows while loading, or the filtered users.
    bool hasRows() const { return m_model->rowCount() > 0; }
    QString filter() const { return m_filter; }
    // Keeps the text as the filter; when loaded, the filtered users follow it.
    void updateFilter(const QString &text);
    UserListModel *model() const { return m_model; }

    // Whether the user passes: the filter, ignoring case, within the full name or the e-mail
    // address; an empty filter lets everybody pass. The text is used as given.
    static bool passesFilter(const User &user, const QString &filter);
    // The section of a name: its first user-perceived character (a whole grapheme cluster,
    // never half of a surrogate pair), upper-cased, leading blanks skipped; "" for a blank name.
    static QString sectionOf(const QString &fullName);
    // The users as rows of the grouped list (ContactOrder): sections in the collation order of the
    // current locale, within a section by full name in that order, equal names by id.
    static std::vector<UserListEntry> groupedEntries(const std::vector<User> &users);
    // How many rows are read first, before the whole list: more than a tall window shows.
    static constexpr int firstRows = 60;

signals:
    void stateChanged();
    void filterChanged();
    void hasRowsChanged();

protected:
    void onClose() override;

private:
    void onFirstRows(std::vector<User> users);
    void onRows(RowBatch<User> rows);
    void startRun();
    void applyFilterNow();
    void show(const std::vector<ListDiffStep> &steps, std::shared_ptr<const std::vector<UserListEntry>> shown);

    UserListModel *m_model;
    UserListState m_state;
    QString m_filter;
    LiveQuery m_subscription;
    // The latest rows of the query; a new list since the last run, or a new filter.
    std::shared_ptr<const RowBatch<User>> m_rows;
    bool m_rowsChanged = false;
    bool m_dirty = false;
    bool m_running = false;
    // What the last run made of the rows: the users in query order and all of them grouped.
    UserListState::Users m_users;
    std::shared_ptr<const std::vector<UserListEntry>> m_grouped;
    // The shown rows and their places in m_grouped.
    std::shared_ptr<const std::vector<UserListEntry>> m_shown;
    std::shared_ptr<const std::vector<int>> m_shownRanks;
};

} // namespace tolvic
