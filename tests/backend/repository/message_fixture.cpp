/*
 * Builds the small world that the message tests run in: a database file in a temporary directory,
 * a task scope and rows for users, devices and conversations. The helpers write straight to the
 * database and wait for each write through runSync, so a row is in place when the call returns.
 * configureApplication is separate because it changes process-wide singletons rather than one
 * world.
 */
#include "message_fixture.h"

#include "backend/app_config.h"
#include "backend/async/task_scope.h"
#include "backend/box/box_store.h"
#include "backend/environment.h"
#include "backend/service_registry.h"

#include "support/run_task.h"

#include <nlohmann/json.hpp>

namespace tolvic::test {

const QString MessageWorld::kMe = QStringLiteral("me");
const QString MessageWorld::kMyDevice = QStringLiteral("my-device");

// The order matters: the database is opened with the user id already in the session, and addUser
// comes last because it writes through that database.
MessageWorld::MessageWorld(QString userId, QString deviceId)
{
    session.userId = std::move(userId);
    session.deviceId = std::move(deviceId);
    session.database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), session.userId, dir.path()));
    session.scope = std::make_shared<TaskScope>(QStringLiteral("sign-in of ") + session.userId);
    addUser(session.userId, QStringList{session.deviceId});
}

// The scope is closed before the database, so that its tasks are finished while the database can
// still be used. The temporary directory goes last: dir is the first member declared and so the
// last destroyed.
MessageWorld::~MessageWorld()
{
    runSync(session.scope->close());
    runSync(session.database->close());
}

void MessageWorld::addUser(const QString &userId, const QStringList &deviceIds)
{
    UsersCompanion user = UsersCompanion::insert(userId, QStringLiteral("First ") + userId, QStringLiteral("Last"),
                                                 userId + QStringLiteral("@local.test"), ContactStatus::added);
    runSync(session.database->upsert(user));
    for (const QString &deviceId : deviceIds)
        addDevice(userId, deviceId);
}

void MessageWorld::addDevice(const QString &userId, const QString &deviceId, bool deleted)
{
    UserDevicesCompanion device = UserDevicesCompanion::insert(deviceId, userId);
    // Uses the real time, not the world's manual clock; what matters here is only that the column
    // is set.
    if (deleted)
        device.deletedAt = std::optional<Timestamp>(Timestamp::now());
    runSync(session.database->upsert(device));
}

void MessageWorld::addConversation(const QString &conversationId, ConversationType type, const QStringList &userIds,
                                   const std::vector<ConversationMemberStatus> &statuses)
{
    ConversationsCompanion conversation = ConversationsCompanion::insert(conversationId, type);
    // The epoch serves as a known starting value, against which tests can see whether a send
    // updated the conversation.
    conversation.createdAt = Timestamp::fromMillisecondsSinceEpoch(0);
    conversation.updatedAt = Timestamp::fromMillisecondsSinceEpoch(0);
    runSync(session.database->upsert(conversation));
    for (qsizetype i = 0; i < userIds.size(); ++i) {
        const ConversationMemberStatus status =
            std::size_t(i) < statuses.size() ? statuses[std::size_t(i)] : ConversationMemberStatus::chatMember;
        // The member row's id joins both ids, as in "g1_bo", so adding the same pair again
        // addresses the same row.
        runSync(session.database->upsert(
            ConversationMembersCompanion::insert(conversationId + QLatin1Char('_') + userIds[i], userIds[i], conversationId, status)));
    }
}

std::vector<QueryRow> MessageWorld::rows(const QString &sql) const
{
    return runSync(session.database->select(Query(sql)));
}

std::vector<QueryRow> MessageWorld::rows(const Query &query) const
{
    return runSync(session.database->select(query));
}

int MessageWorld::count(const QString &table) const
{
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; pass only
    // fixed names.
    return int(rows(QStringLiteral("SELECT count(*) AS n FROM ") + table).front().toInt(QStringLiteral("n")));
}

void configureApplication(const QString &directory)
{
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    env["ENV_NAME"] = "UNIT";
    env["GATEWAY_URL"] = "http://127.0.0.1:9/graphql";
    env["SYNC_URL"] = "http://127.0.0.1:9/graphql";
    env["WS_URL"] = "ws://127.0.0.1:9/graphql";
    env["NEW_WS_URL"] = "ws://127.0.0.1:9/realtime";
    env["POC_URL"] = "";
    env["ALLOW_SCREENSHOTS"] = true;
    env["WEBSOCKET_ENABLED"] = true;
    env["USE_VODOZEMAC"] = true;
    ServiceRegistry::instance().put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env))), true);
    BoxStore::instance().setHomeDirectory(directory);
}

} // namespace tolvic::test
