#pragma once

#include "backend/repository/conversations/conversation_repository.h"
#include "ui_fakes.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>

namespace tolvic::test {

// The conversation repository the screens see in tests: queries and checks are the real
// repository's over the test database; every change is recorded, waits at the gate, then fails
// with the failure set for its operation or answers as the server would have. `onChange` runs
// before the answer (tests write the change's local effect there).
class RecordingConversationRepository : public ConversationRepository {
public:
    struct Call {
        QString operation;
        QStringList arguments;
        QByteArray bytes;
    };

    explicit RecordingConversationRepository(std::shared_ptr<ConversationRepository> real);

    QList<Call> calls;
    Gate gate;
    QMap<QString, std::exception_ptr> failures;
    // The id fetchOneOnOneConversationId answers per user; "c-" + user id by default.
    QMap<QString, QString> oneToOneIds;
    std::function<void(const Call &)> onChange;

    QStringList operations() const;

    SelectQuery<Conversation> fetchConversations() override { return m_real->fetchConversations(); }
    SelectQuery<Conversation> fetchConversation(QString id) override { return m_real->fetchConversation(id); }
    CountQuery fetchUnreadMessages(QString id) override { return m_real->fetchUnreadMessages(id); }
    CountQuery fetchTotalUnreadMessages() override { return m_real->fetchTotalUnreadMessages(); }
    MappedSelectQuery<ConversationMemberDetails> fetchConversationMembers(QString id) override
    {
        return m_real->fetchConversationMembers(id);
    }
    QCoro::Task<bool> isUserAdmin(QString conversationId, QString userId) override { return m_real->isUserAdmin(conversationId, userId); }
    QCoro::Task<bool> isUserActiveMember(QString conversationId, QString userId) override
    {
        return m_real->isUserActiveMember(conversationId, userId);
    }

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

private:
    QCoro::Task<> change(Call call);

    std::shared_ptr<ConversationRepository> m_real;
    int m_groups = 0;
};

} // namespace tolvic::test
