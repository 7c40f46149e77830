#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/keyed_list_model.h"
#include "ui/components/view_model.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

class ConversationRepository;
struct ConversationMemberDetails;

// One active member as the dialog shows it.
struct GroupMemberEntry {
    User user;
    ConversationMemberStatus status = ConversationMemberStatus::chatMember;
    bool operator==(const GroupMemberEntry &) const = default;
};

// The group information dialog's state. `error` is cleared by every change that sets none.
struct GroupInfoOverlayState {
    bool isLoading = true;
    QString title = QStringLiteral("Group");
    std::optional<QString> logoId;
    std::vector<GroupMemberEntry> members;
    bool isAdmin = false;
    std::optional<QString> error;
    bool isWorking = false;

    struct Changes {
        std::optional<bool> isLoading;
        std::optional<QString> title;
        std::optional<std::optional<QString>> logoId;
        std::optional<std::vector<GroupMemberEntry>> members;
        std::optional<bool> isAdmin;
        std::optional<QString> error;
        std::optional<bool> isWorking;
    };
    GroupInfoOverlayState copyWith(const Changes &changes) const;
    bool operator==(const GroupInfoOverlayState &) const = default;
};

// The members on screen: admins first, then by full name.
class GroupMemberListModel : public tolvic::KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by GroupInfoViewModel")

public:
    enum Role {
        UserIdRole = Qt::UserRole + 1,
        FullNameRole,
        EmailRole,
        ProfilePictureRole, /**< "" without a picture. */
        IsAdminRole,
        IsMeRole, /**< The signed-in user's own row. */
    };

    GroupMemberListModel(QString me, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<GroupMemberEntry> &entries() const { return m_rows; }
    void apply(const std::vector<ListDiffStep> &steps, std::vector<GroupMemberEntry> next);

private:
    QString m_me;
    std::vector<GroupMemberEntry> m_rows;
};

// The group information dialog (GroupInfoOverlayCubit): the group's name, picture and active
// members followed live, and, for an admin, renaming, the picture, adding and removing members
// and the admin role. One administrative action at a time: while one runs (isWorking) the
// others do nothing.
class GroupInfoViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationIdChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(QString logoId READ logoIdText NOTIFY stateChanged)
    Q_PROPERTY(int memberCount READ memberCount NOTIFY stateChanged)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY stateChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY stateChanged)
    Q_PROPERTY(QStringList memberIds READ memberIds NOTIFY stateChanged)
    Q_PROPERTY(tolvic::GroupMemberListModel *members READ members CONSTANT)

public:
    // Takes the conversation repository from the service registry and the signed-in user's id
    // from the preferences; starts once the conversation id is set.
    explicit GroupInfoViewModel(QObject *parent = nullptr);
    GroupInfoViewModel(std::shared_ptr<ConversationRepository> conversations, QString me, QObject *parent = nullptr);
    ~GroupInfoViewModel() override;

    const GroupInfoOverlayState &state() const { return m_state; }
    QString conversationId() const { return m_conversationId; }
    void setConversationId(const QString &id);
    bool isLoading() const { return m_state.isLoading; }
    QString title() const { return m_state.title; }
    QString logoIdText() const { return m_state.logoId.value_or(QString()); }
    int memberCount() const { return int(m_state.members.size()); }
    bool isAdmin() const { return m_state.isAdmin; }
    QString errorText() const { return m_state.error.value_or(QString()); }
    bool isWorking() const { return m_state.isWorking; }
    QStringList memberIds() const;
    GroupMemberListModel *members() const { return m_model; }

    Q_INVOKABLE bool isCurrentUser(const QString &userId) const { return !m_me.isEmpty() && userId == m_me; }

    // ---- the operations, each answering its success ----
    QCoro::Task<bool> updateGroupDetails(QString title, std::optional<QByteArray> image);
    QCoro::Task<bool> addMembers(QStringList userIds);
    QCoro::Task<bool> removeMember(QString userId);
    QCoro::Task<bool> toggleAdmin(QString userId, bool isAdmin);

    // ---- the dialog's controls: the operation, then its toast while the dialog is open ----
    // "Save" of the edit dialog; `hasImage` false keeps the picture.
    Q_INVOKABLE void saveDetails(const QString &title, const QVariant &image, bool hasImage);
    Q_INVOKABLE void addChosenMembers(const QStringList &userIds);
    Q_INVOKABLE void removeConfirmed(const QString &userId);
    Q_INVOKABLE void toggleAdminPressed(const QString &userId, bool isAdmin);
    // Picking a new picture in the edit dialog failed.
    Q_INVOKABLE void pictureFailed(const QString &error);

    // The members sorted as shown: admins first, then by full name (character codes).
    static std::vector<GroupMemberEntry> sortedMembers(const std::vector<ConversationMemberDetails> &details);

    // Used by the running tasks.
    void applyState(GroupInfoOverlayState::Changes changes);

signals:
    void conversationIdChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    void start();
    void onMembers(std::vector<ConversationMemberDetails> details);
    void startMembersRun();

    std::shared_ptr<ConversationRepository> m_conversations;
    QString m_me;
    QString m_conversationId;
    GroupInfoOverlayState m_state;
    GroupMemberListModel *m_model;
    LiveQuery m_conversation;
    LiveQuery m_memberQuery;
    // What the group's query last reported: "Group not found." or "Unable to load group info.";
    // none once it delivers the group.
    std::optional<QString> m_conversationError;
    std::shared_ptr<const std::vector<ConversationMemberDetails>> m_latestMembers;
    bool m_membersDirty = false;
    bool m_membersRunning = false;
};

} // namespace tolvic
