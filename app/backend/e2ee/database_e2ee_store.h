#pragma once

#include "backend/e2ee/e2ee_store.h"

#include <functional>
#include <memory>

namespace tolvic {

class Database;

// The session rows, account pickle and device identity keys in the signed-in user's database.
// The database is looked up in the service registry at each call; the signed-in user id comes
// from the preferences.
class DatabaseE2eeStore : public E2eeStore {
public:
    using UserIdSource = std::function<std::optional<QString>()>;
    using DatabaseSource = std::function<std::shared_ptr<Database>()>;

    DatabaseE2eeStore();
    DatabaseE2eeStore(DatabaseSource database, UserIdSource userId);

    QCoro::Task<std::vector<StoredSession>> validSessionsOfDevice(QString deviceId) override;
    QCoro::Task<std::vector<StoredSession>> sessionsOf(QString deviceId, QString sessionId) override;
    QCoro::Task<> insertSession(StoredSession row) override;
    QCoro::Task<> saveSessionPickle(QString id, QString deviceId, QString sessionPickle) override;
    QCoro::Task<std::optional<QString>> loadAccountPickle() override;
    QCoro::Task<> saveAccountPickle(QString accountPickle) override;
    QCoro::Task<std::optional<QString>> deviceIdentityKey(QString deviceId) override;
    QCoro::Task<> storeDeviceIdentityKeyIfMissing(QString deviceId, QString identityKey) override;

private:
    DatabaseSource m_database;
    UserIdSource m_userId;
};

} // namespace tolvic
