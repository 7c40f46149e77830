#include "backend/repository/e2ee/apply_e2ee_state_change.h"

#include "backend/database/sql_executor.h"
#include "backend/database/tables.h"
#include "backend/server_exceptions.h"

namespace tolvic {

namespace {

Query byId(const QString &id)
{
    std::vector<SqlValue> params;
    params.emplace_back(id);
    return Query(QStringLiteral("id = ?"), std::move(params));
}

Query deviceWithoutIdentityKey(const QString &deviceId)
{
    std::vector<SqlValue> params;
    params.emplace_back(deviceId);
    return Query(QStringLiteral("id = ? AND (identity_key IS NULL OR identity_key = '')"), std::move(params));
}

} // namespace

void applyE2eeStateChange(SqlExecutor &ex, const QString &userId, const E2eeStateChange &change)
{
    ex.transaction([&] {
        for (const StoredSession &row : change.newSessions)
            ex.insert(UserDeviceSessionsCompanion::insert(row.id, row.deviceId, row.sessionId, row.sessionPickle, row.invalid));
        // One prepared statement for every session of a batch (75 for a message to a large group).
        const QString setPickle = QStringLiteral("UPDATE user_device_session SET session_pickle = ? WHERE id = ? AND device_id = ?");
        for (const SessionPickleUpdate &update : change.sessionUpdates) {
            std::vector<SqlValue> params;
            params.reserve(3);
            params.emplace_back(update.sessionPickle);
            params.emplace_back(update.id);
            params.emplace_back(update.deviceId);
            ex.execute(Query(setPickle, std::move(params)));
        }
        if (change.identityKeyIfMissing) {
            UserDevicesCompanion key;
            key.identityKey = std::optional<QString>(change.identityKeyIfMissing->identityKey);
            ex.update(key, deviceWithoutIdentityKey(change.identityKeyIfMissing->deviceId));
        }
        if (change.accountPickle) {
            UsersCompanion account;
            account.accountPickle = std::optional<QString>(*change.accountPickle);
            // An account change that reaches no row would be lost without a trace.
            if (ex.update(account, byId(userId)) == 0)
                throw TextException(QStringLiteral("The signed-in user has no row to hold the account"));
        }
    });
}

} // namespace tolvic
