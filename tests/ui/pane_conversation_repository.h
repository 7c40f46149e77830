/*
 * Stands between the pane and a real conversation repository. Queries and membership checks go to
 * the wrapped repository, while most changes end in record, which notes the call and may fail it.
 * A test fills failing before it drives the pane and reads calls afterwards.
 */
#pragma once

#include "backend/repository/conversations/conversation_repository.h"
#include "ui_fakes.h"

#include <QStringList>

#include <memory>
#include <stdexcept>

namespace tolvic::test {

// The conversation repository the pane sees: queries and checks on the real database; the
// changes that would go to the server are recorded and may wait at a gate or fail.
class PaneConversationRepository : public ConversationRepository {
public:
    explicit PaneConversationRepository(std::shared_ptr<ConversationRepository> real)
        : m_real(std::move(real))
    {
    }

    // Recorded changes in call order, failed ones included. Some entries carry arguments after the
    // name and others only the name.
    QStringList calls;
    // Bare operation names: "deleteGroup" fails that change for every id, while "deleteGroup g1"
    // would match nothing.
    QStringList failing;
    // Holds isUserAdmin while closed: a derivation then waits in its reads.
    Gate adminGate;

    SelectQuery<Conversation> fetchConversations() override { return m_real->fetchConversations(); }
    SelectQuery<Conversation> fetchConversation(QString id) override { return m_real->fetchConversation(id); }
    CountQuery fetchUnreadMessages(QString id) override { return m_real->fetchUnreadMessages(id); }
    CountQuery fetchTotalUnreadMessages() override { return m_real->fetchTotalUnreadMessages(); }
    MappedSelectQuery<ConversationMemberDetails> fetchConversationMembers(QString id) override
    {
        return m_real->fetchConversationMembers(id);
    }
    QCoro::Task<bool> isUserAdmin(QString id, QString userId) override
    {
        // The wait comes before the read, so the answer reflects the database after the gate has
        // let the call through. The ids are taken by value and so outlive the wait.
        co_await adminGate.wait();
        const bool admin = co_await m_real->isUserAdmin(id, userId);
        co_return admin;
    }
    QCoro::Task<bool> isUserActiveMember(QString id, QString userId) override { return m_real->isUserActiveMember(id, userId); }
    // This and createGroupConversation answer without asking m_real or adding to calls.
    QCoro::Task<QString> fetchOneOnOneConversationId(QString) override { co_return QString(); }
    QCoro::Task<QString> createGroupConversation(QString, QStringList) override { co_return QString(); }
    QCoro::Task<> uploadGroupImage(QString, QByteArray) override { return record(QStringLiteral("uploadGroupImage")); }
    QCoro::Task<> updateGroupImage(QString, QByteArray) override { return record(QStringLiteral("updateGroupImage")); }
    QCoro::Task<> updateGroupName(QString, QString) override { return record(QStringLiteral("updateGroupName")); }
    QCoro::Task<> addGroupParticipants(QString, QStringList) override { return record(QStringLiteral("addGroupParticipants")); }
    QCoro::Task<> removeGroupParticipants(QString id, QStringList users) override
    {
        // Id g1 with users a and b gives "removeGroupParticipants g1 a,b".
        return record(QStringLiteral("removeGroupParticipants ") + id + QLatin1Char(' ') + users.join(u','));
    }
    QCoro::Task<> makeGroupAdmin(QString, QString) override { return record(QStringLiteral("makeGroupAdmin")); }
    QCoro::Task<> removeGroupAdmin(QString, QString) override { return record(QStringLiteral("removeGroupAdmin")); }
    QCoro::Task<> deleteGroup(QString id) override { return record(QStringLiteral("deleteGroup ") + id); }
    QCoro::Task<> deleteConversation(QString id) override { return record(QStringLiteral("deleteConversation ") + id); }
    QCoro::Task<> clearConversationMine(QString id) override { return record(QStringLiteral("clearConversationMine ") + id); }
    QCoro::Task<> clearConversationAll(QString id) override { return record(QStringLiteral("clearConversationAll ") + id); }

private:
    QCoro::Task<> record(QString call)
    {
        // Noted before the failure check, so a test can see that a failing change was attempted.
        calls.append(call);
        const QString operation = call.section(u' ', 0, 0);
        // The exception is kept in the task and reaches whoever awaits it, not the code that
        // merely makes the call.
        if (failing.contains(operation))
            throw std::runtime_error("Unable to connect to the network");
        co_return;
    }

    std::shared_ptr<ConversationRepository> m_real;
};

} // namespace tolvic::test
