/*
 * Keeps Olm sessions, the account pickle and device identity keys in the local SQLite tables. A
 * method fetches the database through its source function, builds a parameterised query or a
 * partial row, lets a helper turn that into an awaitable job on the connection, and awaits it.
 * Session rows are then converted to the storage-neutral StoredSession. The two account methods
 * first ask for the signed-in user id, and they differ without one: loading answers none, saving
 * throws.
 */
#include "backend/e2ee/database_e2ee_store.h"

#include "backend/database/database.h"
#include "backend/prefs.h"
#include "backend/service_registry.h"

namespace tolvic {

namespace {

// Copies the rows field by field and keeps their order, so "first valid session" means the same to
// the callers as it does to the query.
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

// Does not filter on `invalid`, so a session marked invalid is still found by its id. The
// parameters must be added in the order of the question marks: device first, then session.
Query sessionsQuery(const QString &deviceId, const QString &sessionId)
{
    std::vector<SqlValue> params;
    params.emplace_back(deviceId);
    params.emplace_back(sessionId);
    return Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND session_id = ?"), std::move(params));
}

// A bare condition rather than a whole SELECT, because updateRows passes it on as its `where`.
// Both ids must match, so a row id paired with another device's id changes nothing.
Query rowOfSession(const QString &id, const QString &deviceId)
{
    std::vector<SqlValue> params;
    params.emplace_back(id);
    params.emplace_back(deviceId);
    return Query(QStringLiteral("id = ? AND device_id = ?"), std::move(params));
}

Query byId(const QString &id)
{
    std::vector<SqlValue> params;
    params.emplace_back(id);
    return Query(QStringLiteral("id = ?"), std::move(params));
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

// The parentheses matter: AND binds tighter than OR in SQL, so without them the condition would
// also match every other device whose key is the empty string. NULL needs its own test because
// NULL = '' is not true.
Query deviceWithoutIdentityKey(const QString &deviceId)
{
    std::vector<SqlValue> params;
    params.emplace_back(deviceId);
    return Query(QStringLiteral("id = ? AND (identity_key IS NULL OR identity_key = '')"), std::move(params));
}

// Sets the pickle alone, leaving the other columns of the change unset; the row's ids and its
// `invalid` flag are not meant to be touched.
UserDeviceSessionsCompanion pickleChange(const QString &pickle)
{
    UserDeviceSessionsCompanion change;
    change.sessionPickle = pickle;
    return change;
}

UsersCompanion accountPickleChange(const QString &pickle)
{
    UsersCompanion change;
    change.accountPickle = std::optional<QString>(pickle);
    return change;
}

UserDevicesCompanion identityKeyChange(const QString &identityKey)
{
    UserDevicesCompanion change;
    change.identityKey = std::optional<QString>(identityKey);
    return change;
}

// Each statement is built into an awaiter here, outside any coroutine, and awaited as a local:
// GCC 12 mishandles closure temporaries inside a co_await expression.
template<typename T>
detail::JobAwaiter<T> onWorker(const std::shared_ptr<Database> &db, std::function<T(SqlExecutor &)> job)
{
    return db->connection()->run<T>(std::move(job));
}

// The lambda captures the query by value, since this helper returns before the job is awaited and
// a reference to its parameter would dangle. The other helpers below capture by copy for the same
// reason.
detail::JobAwaiter<std::vector<UserDeviceSession>> selectSessions(const std::shared_ptr<Database> &db, Query query)
{
    return onWorker<std::vector<UserDeviceSession>>(db, [query](SqlExecutor &ex) { return ex.selectRows<UserDeviceSession>(query); });
}

template<typename Row>
detail::JobAwaiter<std::optional<Row>> selectOne(const std::shared_ptr<Database> &db, Query query)
{
    return onWorker<std::optional<Row>>(db, [query](SqlExecutor &ex) { return ex.selectSingleOrNull<Row>(query); });
}

template<typename Companion>
detail::JobAwaiter<std::int64_t> insertRow(const std::shared_ptr<Database> &db, Companion record)
{
    return onWorker<std::int64_t>(db, [record](SqlExecutor &ex) { return ex.insert(record); });
}

// The job answers the number of rows changed, which saveAccountPickle relies on to notice a
// missing row.
template<typename Companion>
detail::JobAwaiter<std::int64_t> updateRows(const std::shared_ptr<Database> &db, Companion change, Query where)
{
    return onWorker<std::int64_t>(db, [change, where](SqlExecutor &ex) { return ex.update(change, where); });
}

std::shared_ptr<Database> registeredDatabase()
{
    return ServiceRegistry::instance().find<Database>();
}

} // namespace

// Passes functions, not their results, so constructing a store needs neither a registered database
// nor a signed-in user; both are asked for when a method runs.
DatabaseE2eeStore::DatabaseE2eeStore()
    : DatabaseE2eeStore(&registeredDatabase, &Prefs::loggedInUserId)
{
}

DatabaseE2eeStore::DatabaseE2eeStore(DatabaseSource database, UserIdSource userId)
    : m_database(std::move(database))
    , m_userId(std::move(userId))
{
}

// The id is taken by value because a coroutine parameter taken by reference could outlive its
// argument once the coroutine suspends. The local `db` likewise holds a share of the database
// until the rows have arrived.
QCoro::Task<std::vector<StoredSession>> DatabaseE2eeStore::validSessionsOfDevice(QString deviceId)
{
    std::shared_ptr<Database> db = m_database();
    auto job = selectSessions(db, validSessionsQuery(deviceId));
    std::vector<UserDeviceSession> rows = co_await job;
    co_return toStored(rows);
}

QCoro::Task<std::vector<StoredSession>> DatabaseE2eeStore::sessionsOf(QString deviceId, QString sessionId)
{
    std::shared_ptr<Database> db = m_database();
    auto job = selectSessions(db, sessionsQuery(deviceId, sessionId));
    std::vector<UserDeviceSession> rows = co_await job;
    co_return toStored(rows);
}

QCoro::Task<> DatabaseE2eeStore::insertSession(StoredSession row)
{
    std::shared_ptr<Database> db = m_database();
    auto job = insertRow(db, UserDeviceSessionsCompanion::insert(row.id, row.deviceId, row.sessionId, row.sessionPickle, row.invalid));
    co_await job;
}

// The count of changed rows is dropped, so saving to a session row that does not exist passes
// without an error.
QCoro::Task<> DatabaseE2eeStore::saveSessionPickle(QString id, QString deviceId, QString sessionPickle)
{
    std::shared_ptr<Database> db = m_database();
    auto job = updateRows(db, pickleChange(sessionPickle), rowOfSession(id, deviceId));
    co_await job;
}

// Three cases give none: nobody signed in, no row for the user, and a row whose pickle is NULL. An
// empty but non-NULL pickle is returned as it is.
QCoro::Task<std::optional<QString>> DatabaseE2eeStore::loadAccountPickle()
{
    const std::optional<QString> userId = m_userId();
    if (!userId)
        co_return std::nullopt;
    std::shared_ptr<Database> db = m_database();
    auto job = selectOne<User>(db, userRow(*userId));
    std::optional<User> user = co_await job;
    if (!user)
        co_return std::nullopt;
    std::optional<QString> pickle = user->accountPickle;
    co_return pickle;
}

// Updates an existing user row and never inserts one, so the row has to be there before the first
// save.
QCoro::Task<> DatabaseE2eeStore::saveAccountPickle(QString accountPickle)
{
    const std::optional<QString> userId = m_userId();
    if (!userId)
        throw TextException(QStringLiteral("No logged in user"));
    std::shared_ptr<Database> db = m_database();
    auto job = updateRows(db, accountPickleChange(accountPickle), byId(*userId));
    const std::int64_t changed = co_await job;
    // A save that reaches no row would lose the account silently.
    if (changed == 0)
        throw TextException(QStringLiteral("The signed-in user has no row to hold the account"));
}

QCoro::Task<std::optional<QString>> DatabaseE2eeStore::deviceIdentityKey(QString deviceId)
{
    std::shared_ptr<Database> db = m_database();
    auto job = selectOne<UserDevice>(db, deviceRow(deviceId));
    std::optional<UserDevice> device = co_await job;
    // An empty key counts as missing, matching the condition in deviceWithoutIdentityKey; a key
    // reported as absent here can therefore still be filled in by storeDeviceIdentityKeyIfMissing.
    if (!device || !device->identityKey || device->identityKey->isEmpty())
        co_return std::nullopt;
    std::optional<QString> key = device->identityKey;
    co_return key;
}

// The check and the write are one UPDATE, so no other write can slip in between them. A row
// holding "abc" keeps it whatever is passed in, while a row holding NULL or '' takes the new key.
// Matching no row is a normal result, so the count is ignored.
QCoro::Task<> DatabaseE2eeStore::storeDeviceIdentityKeyIfMissing(QString deviceId, QString identityKey)
{
    std::shared_ptr<Database> db = m_database();
    auto job = updateRows(db, identityKeyChange(identityKey), deviceWithoutIdentityKey(deviceId));
    co_await job;
}

} // namespace tolvic
