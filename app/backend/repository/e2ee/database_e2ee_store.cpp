#include "backend/repository/e2ee/database_e2ee_store.h"

#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_state_change.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"

#include <algorithm>
#include <cstdint>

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

// Oldest row first, whichever index the query runs on.
Query validSessionsQuery(const QString &deviceId)
{
    std::vector<SqlValue> params;
    params.emplace_back(deviceId);
    return Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND invalid = 0 ORDER BY rowid"), std::move(params));
}

constexpr qsizetype kDevicesPerStatement = 500;

// The valid rows of up to kDevicesPerStatement devices, each with its rowid for the order.
Query validSessionsOfChunk(const QStringList &deviceIds)
{
    std::vector<SqlValue> params;
    QStringList marks;
    for (const QString &id : deviceIds) {
        params.emplace_back(id);
        marks << QStringLiteral("?");
    }
    // Only the columns a session needs: no time columns to parse for every row.
    return Query(
        QStringLiteral("SELECT rowid AS row_order, id, device_id, session_id, session_pickle FROM user_device_session WHERE device_id IN (")
            + marks.join(QLatin1Char(',')) + QStringLiteral(") AND invalid = 0"),
        std::move(params));
}

using OrderedSession = std::pair<std::int64_t, StoredSession>;

OrderedSession orderedSessionOf(const QueryRow &row)
{
    StoredSession stored;
    stored.id = row.toText(QStringLiteral("id"));
    stored.deviceId = row.toText(QStringLiteral("device_id"));
    stored.sessionId = row.toText(QStringLiteral("session_id"));
    stored.sessionPickle = row.toText(QStringLiteral("session_pickle"));
    return {row.toInt(QStringLiteral("row_order")), std::move(stored)};
}

// Each device's rows oldest first. The rows are put in order here, not by the statement: its
// sorter would copy every row, pickles included, into a growing buffer on each read.
std::map<QString, std::vector<StoredSession>> byDeviceOldestFirst(std::vector<OrderedSession> rows)
{
    std::sort(rows.begin(), rows.end(), [](const OrderedSession &a, const OrderedSession &b) { return a.first < b.first; });
    std::map<QString, std::vector<StoredSession>> result;
    for (auto &[order, stored] : rows) {
        const QString deviceId = stored.deviceId;
        result[deviceId].push_back(std::move(stored));
    }
    return result;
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

QCoro::Task<std::map<QString, std::vector<StoredSession>>> DatabaseE2eeStore::validSessionsOfDevices(QStringList deviceIds)
{
    const UserSession session = boundSession();
    std::vector<OrderedSession> rows;
    if (deviceIds.size() <= kDevicesPerStatement) {
        // One statement reads one state of the table by itself.
        Query query = validSessionsOfChunk(deviceIds);
        std::function<OrderedSession(const QueryRow &)> map = orderedSessionOf;
        rows = co_await session.database->getMapped(std::move(query), std::move(map));
    } else {
        // Several statements read one state only inside a transaction.
        std::function<std::vector<OrderedSession>(SqlExecutor &)> read = [deviceIds](SqlExecutor &ex) {
            std::vector<OrderedSession> found;
            for (qsizetype start = 0; start < deviceIds.size(); start += kDevicesPerStatement) {
                for (const QueryRow &row : ex.select(validSessionsOfChunk(deviceIds.mid(start, kDevicesPerStatement))).rows)
                    found.push_back(orderedSessionOf(row));
            }
            return found;
        };
        rows = co_await session.database->transaction(read);
    }
    session.scope->throwIfClosed();
    co_return byDeviceOldestFirst(std::move(rows));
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
