#pragma once

#include "backend/async/clock.h"
#include "backend/database/database.h"
#include "backend/repository/session/user_session.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tolvic::test {

// One signed-in user's real database in a temporary directory ("me" on "my-device"), a manual
// clock, and helpers that write the users, devices, conversations and members a message test
// needs. The session has no client unless a test gives one.
class MessageWorld {
public:
    static const QString kMe;
    static const QString kMyDevice;

    explicit MessageWorld(QString userId = kMe, QString deviceId = kMyDevice);
    ~MessageWorld();

    // A user row and its device rows (none deleted).
    void addUser(const QString &userId, const QStringList &deviceIds);
    void addDevice(const QString &userId, const QString &deviceId, bool deleted = false);
    // A conversation with one member row per user, each with the given status (chatMember when
    // `statuses` is shorter).
    void addConversation(const QString &conversationId, ConversationType type, const QStringList &userIds,
                         const std::vector<ConversationMemberStatus> &statuses = {});

    // All rows of a query.
    std::vector<QueryRow> rows(const QString &sql) const;
    std::vector<QueryRow> rows(const Query &query) const;
    int count(const QString &table) const;

    QTemporaryDir dir;
    ManualClock clock;
    UserSession session;
};

// Registers an AppConfig (environment "UNIT") and points the application-support directory at
// `directory`, as start-up does.
void configureApplication(const QString &directory);

} // namespace tolvic::test
