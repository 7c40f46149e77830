#pragma once

#include "backend/database/database.h"
#include "backend/repository/select_query.h"
#include "backend/repository/session/user_session.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvic {

class Clock;
class MessageRepository;

// One member of a conversation: its user row and its member row.
struct ConversationMemberDetails {
    User user;
    ConversationMember member;
};

// A select of one count: read once (`getSingle`) or watched (`watchSingle`); no row reads as 0.
class CountQuery {
public:
    // `column`: the result column that holds the count.
    CountQuery(std::shared_ptr<Database> database, Query query, QString column = QStringLiteral("count"));

    const Query &query() const { return m_rows.query(); }
    QCoro::Task<std::int64_t> getSingle() const;
    LiveQuery watchSingle(std::function<void(std::int64_t)> onData, Database::ErrorHandler onError = {}) const;

private:
    MappedSelectQuery<std::int64_t> m_rows;
};

// Where the screens list conversations, count unread messages, read a group's members and change
// conversations. Changes go to the server first; only a confirmed change is written locally, and
// group changes are announced to the members with a system message.
class ConversationRepository {
public:
    virtual ~ConversationRepository() = default;

    // ---- queries ----

    // Groups and conversations with at least one message, not deleted; the latest update first.
    virtual SelectQuery<Conversation> fetchConversations() = 0;
    // The conversation with that id, deleted or not (zero or one row).
    virtual SelectQuery<Conversation> fetchConversation(QString conversationId) = 0;
    virtual CountQuery fetchUnreadMessages(QString conversationId) = 0;
    virtual CountQuery fetchTotalUnreadMessages() = 0;
    // Active members (chat members and admins) that have a user row; in no particular order.
    virtual MappedSelectQuery<ConversationMemberDetails> fetchConversationMembers(QString conversationId) = 0;

    // ---- checks ----

    // Any admin row of that user in that conversation, deleted or not.
    virtual QCoro::Task<bool> isUserAdmin(QString conversationId, QString userId) = 0;
    // A chat member or admin row of that user in that conversation that is not deleted.
    virtual QCoro::Task<bool> isUserActiveMember(QString conversationId, QString userId) = 0;

    // ---- changes ----

    // The stored one-to-one conversation with that user; made on the server when there is none.
    virtual QCoro::Task<QString> fetchOneOnOneConversationId(QString userId) = 0;
    // A group of the signed-in user and `userIds` (the creator not among them); answers its id.
    virtual QCoro::Task<QString> createGroupConversation(QString title, QStringList userIds) = 0;
    // Uploads the group picture without the admin check (right after the group was made).
    virtual QCoro::Task<> uploadGroupImage(QString conversationId, QByteArray bytes) = 0;
    virtual QCoro::Task<> updateGroupImage(QString conversationId, QByteArray bytes) = 0;
    virtual QCoro::Task<> updateGroupName(QString conversationId, QString name) = 0;
    virtual QCoro::Task<> addGroupParticipants(QString conversationId, QStringList userIds) = 0;
    // Removing the signed-in user is leaving the group.
    virtual QCoro::Task<> removeGroupParticipants(QString conversationId, QStringList userIds) = 0;
    virtual QCoro::Task<> makeGroupAdmin(QString conversationId, QString userId) = 0;
    virtual QCoro::Task<> removeGroupAdmin(QString conversationId, QString userId) = 0;
    virtual QCoro::Task<> deleteGroup(QString conversationId) = 0;
    virtual QCoro::Task<> deleteConversation(QString conversationId) = 0;
    // Deletes the local messages and asks the user's other devices to do the same.
    virtual QCoro::Task<> clearConversationMine(QString conversationId) = 0;
    // Deletes the local messages and asks every device of the conversation to do the same.
    virtual QCoro::Task<> clearConversationAll(QString conversationId) = 0;
};

// Bound to one sign-in: its database, client, user and device, and the message repository of
// the same sign-in. Once the sign-in's scope is closed every change fails with
// ScopeClosedException.
class ConversationRepositoryImpl final : public ConversationRepository {
public:
    struct Options {
        // Makes the devices of every conversation partner known; by default the full data
        // sync's device step.
        std::function<QCoro::Task<>(UserSession)> syncUserDevices;
    };

    // `clock` gives the times written and must outlive the repository.
    ConversationRepositoryImpl(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock);
    ConversationRepositoryImpl(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock, Options options);

    SelectQuery<Conversation> fetchConversations() override;
    SelectQuery<Conversation> fetchConversation(QString conversationId) override;
    CountQuery fetchUnreadMessages(QString conversationId) override;
    CountQuery fetchTotalUnreadMessages() override;
    MappedSelectQuery<ConversationMemberDetails> fetchConversationMembers(QString conversationId) override;

    QCoro::Task<bool> isUserAdmin(QString conversationId, QString userId) override;
    QCoro::Task<bool> isUserActiveMember(QString conversationId, QString userId) override;

    QCoro::Task<QString> fetchOneOnOneConversationId(QString userId) override;
    QCoro::Task<QString> createGroupConversation(QString title, QStringList userIds) override;
    QCoro::Task<> uploadGroupImage(QString conversationId, QByteArray bytes) override;
    QCoro::Task<> updateGroupImage(QString conversationId, QByteArray bytes) override;
    QCoro::Task<> updateGroupName(QString conversationId, QString name) override;
    QCoro::Task<> addGroupParticipants(QString conversationId, QStringList userIds) override;
    QCoro::Task<> removeGroupParticipants(QString conversationId, QStringList userIds) override;
    QCoro::Task<> makeGroupAdmin(QString conversationId, QString userId) override;
    QCoro::Task<> removeGroupAdmin(QString conversationId, QString userId) override;
    QCoro::Task<> deleteGroup(QString conversationId) override;
    QCoro::Task<> deleteConversation(QString conversationId) override;
    QCoro::Task<> clearConversationMine(QString conversationId) override;
    QCoro::Task<> clearConversationAll(QString conversationId) override;

    // The default device synchronisation: the full data sync's device step.
    static QCoro::Task<> _syncParticipantDevices(UserSession session, Clock *clock);

    struct Context;

private:
    std::shared_ptr<Context> context() const;

    std::shared_ptr<Context> m_context;
};

} // namespace tolvic
