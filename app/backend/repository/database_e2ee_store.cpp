#include "backend/repository/database_e2ee_store.h"

#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_state_change.h"
#include "backend/repository/apply_e2ee_state_change.h"

namespace tolvic {

namespace {

std::vector<StoredSession> toStored(const std::vector<UserDeviceSession> &rows)
{
    std::vector<StoredSession> result;
    result.reserve(rows.size());
    for (const auto &row : rows) {
        StoredSession stored;
        stored.id = row.id;
        stored.deviceId = row.deviceId;
        stored.sessionId = row.sessionId;
        stored.sessionPickle = row.sessionPickle;
        stored.invalid = row.invalid;
        result.push_back(stored);
    }
    return result;
}

// No ordering is asked for: rows come in the order SQLite returns them.
Query validSessionsQuery(const QString &deviceId)
{
    std::vector<SqlValue> params;
    params.emplace_back(deviceId);
    return Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND invalid = 0"), std::move(params));
}

Query sessionsQuery(const QString &deviceId, const QString &sessionId)
{
    std::vector<SqlValue> params;
    params.emplace_back(deviceId);
    params.emplace_back(sessionId);
    return Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND session_id = ?"), std::move(params));
}

Query userRow(const QString &userId)
{
    std::vector<SqlValue> params;
    params.emplace_back(userId);
    return Query(QStringLiteral("SELECT * FROM user WHERE id = ?"), std::move(params));
}

Query deviceRow(const QString &deviceId)
{
    std::vector<SqlValue> params;
    params.emplace_back(deviceId);
    return Query(QStringLiteral("SELECT * FROM user_device WHERE id = ?"), std::move(params));
}

std::function<void(SqlExecutor &)> applying(QString userId, E2eeStateChange change)
{
    return [userId, change](SqlExecutor &ex) { applyE2eeStateChange(ex, userId, change); };
}

} // namespace

DatabaseE2eeStore::DatabaseE2eeStore(UserSession session)
    : m_session(std::move(session))
{
}

UserSession DatabaseE2eeStore::boundSession() const
{
    m_session.scope->throwIfClosed();
    return m_session;
}

QCoro::Task<std::vector<StoredSession>> DatabaseE2eeStore::validSessionsOfDevice(QString deviceId)
{
    const UserSession session = boundSession();
    Query query = validSessionsQuery(deviceId);
    std::vector<UserDeviceSession> rows = co_await session.database->get<UserDeviceSession>(query);
    session.scope->throwIfClosed();
    co_return toStored(rows);
}

QCoro::Task<std::vector<StoredSession>> DatabaseE2eeStore::sessionsOf(QString deviceId, QString sessionId)
{
    const UserSession session = boundSession();
    Query query = sessionsQuery(deviceId, sessionId);
    std::vector<UserDeviceSession> rows = co_await session.database->get<UserDeviceSession>(query);
    session.scope->throwIfClosed();
    co_return toStored(rows);
}

QCoro::Task<std::optional<QString>> DatabaseE2eeStore::loadAccountPickle()
{
    const UserSession session = boundSession();
    Query query = userRow(session.userId);
    std::optional<User> user = co_await session.database->getSingleOrNull<User>(query);
    session.scope->throwIfClosed();
    if (!user)
        co_return std::nullopt;
    std::optional<QString> pickle = user->accountPickle;
    co_return pickle;
}

QCoro::Task<std::optional<QString>> DatabaseE2eeStore::deviceIdentityKey(QString deviceId)
{
    const UserSession session = boundSession();
    Query query = deviceRow(deviceId);
    std::optional<UserDevice> device = co_await session.database->getSingleOrNull<UserDevice>(query);
    session.scope->throwIfClosed();
    if (!device || !device->identityKey || device->identityKey->isEmpty())
        co_return std::nullopt;
    std::optional<QString> key = device->identityKey;
    co_return key;
}

QCoro::Task<> DatabaseE2eeStore::commit(E2eeStateChange change)
{
    const UserSession session = boundSession();
    std::function<void(SqlExecutor &)> body = applying(session.userId, std::move(change));
    co_await session.database->transaction(body);
    session.scope->throwIfClosed();
}

} // namespace tolvic
