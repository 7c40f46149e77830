#pragma once

#include "backend/e2ee/e2ee_store.h"
#include "backend/repository/session/user_session.h"

namespace tolvic {

// The stored encryption state of one signed-in user: session rows, the account pickle of that
// user's row and the identity keys of other devices, in that user's database. Bound to the sign-in
// when made; once its scope is closed every call fails with ScopeClosedException.
class DatabaseE2eeStore : public E2eeStore {
public:
    explicit DatabaseE2eeStore(UserSession session);

    QCoro::Task<std::vector<StoredSession>> validSessionsOfDevice(QString deviceId) override;
    QCoro::Task<std::map<QString, std::vector<StoredSession>>> validSessionsOfDevices(QStringList deviceIds) override;
    QCoro::Task<std::vector<StoredSession>> sessionsOf(QString deviceId, QString sessionId) override;
    QCoro::Task<std::optional<QString>> loadAccountPickle() override;
    QCoro::Task<std::optional<QString>> deviceIdentityKey(QString deviceId) override;
    QCoro::Task<> commit(E2eeStateChange change) override;

private:
    // A copy of the sign-in for one call, which keeps its parts alive across the awaits; fails
    // with ScopeClosedException once the sign-in has ended.
    UserSession boundSession() const;

    UserSession m_session;
};

} // namespace tolvic
