#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/keyed_list_model.h"
#include "ui/components/view_model.h"

#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

// The add-members dialog's state. `error` is cleared by every change that sets none.
struct GroupAddMembersState {
    bool isLoading = true;
    QString filter;
    std::vector<User> availableUsers;
    std::vector<User> filteredUsers;
    QStringList selectedUserIds;
    std::optional<QString> error;

    bool operator==(const GroupAddMembersState &) const = default;
};

// The contacts that may be added, as rows.
class AddableUserListModel : public tolvic::KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by GroupAddMembersViewModel")

public:
    enum Role { UserIdRole = Qt::UserRole + 1, FullNameRole, EmailRole, ProfilePictureRole };

    explicit AddableUserListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<User> &users() const { return m_rows; }
    void apply(const std::vector<ListDiffStep> &steps, std::vector<User> next);

private:
    std::vector<User> m_rows;
};

// The add-members dialog (GroupAddMembersCubit): the contacts that are not members of the group
// yet, searchable, and the ticked ones, within the group's limit of 25 members in all (the
// existing members counted). It changes no data: the dialog hands the ticked ids back.
class GroupAddMembersViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList existingMemberIds READ existingMemberIds WRITE setExistingMemberIds NOTIFY existingMemberIdsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY stateChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY stateChanged)
    Q_PROPERTY(QStringList selectedUserIds READ selectedUserIds NOTIFY stateChanged)
    Q_PROPERTY(tolvic::AddableUserListModel *model READ model CONSTANT)

public:
    static constexpr int kMaxMembers = 25;

    // Takes the user repository and the database from the service registry; starts once the
    // existing members are set (or at the first filter without them).
    explicit GroupAddMembersViewModel(QObject *parent = nullptr);
    ~GroupAddMembersViewModel() override;

    const GroupAddMembersState &state() const { return m_state; }
    QStringList existingMemberIds() const { return m_existing; }
    void setExistingMemberIds(const QStringList &ids);
    bool isLoading() const { return m_state.isLoading; }
    QString errorText() const { return m_state.error.value_or(QString()); }
    bool hasError() const { return m_state.error.has_value(); }
    bool isEmpty() const { return !m_state.isLoading && m_state.filteredUsers.empty(); }
    QStringList selectedUserIds() const { return m_state.selectedUserIds; }
    AddableUserListModel *model() const { return m_model; }

    // The search field's text, trimmed by the dialog.
    Q_INVOKABLE void updateFilter(const QString &text);
    // Ticks (selected) or unticks a contact; a tick that would make the group larger than 25
    // shows "Cannot add more than 25 members to a group" and changes nothing.
    Q_INVOKABLE void updateUserSelection(const QString &userId, bool selected);

    // Used by the running tasks.
    void takeUsers(std::vector<User> users);
    void takeError(std::exception_ptr error);

signals:
    void existingMemberIdsChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    void emitState(GroupAddMembersState next);
    void start();
    void refreshRows();

    QStringList m_existing;
    GroupAddMembersState m_state;
    AddableUserListModel *m_model;
    LiveQuery m_subscription;
    bool m_started = false;
    int m_runs = 0;
};

} // namespace tolvic
