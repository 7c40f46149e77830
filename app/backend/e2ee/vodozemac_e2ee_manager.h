#pragma once

#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"

namespace tolvic {

// The manager whose account and sessions live in this process (libolm), sealed under the
// installation's pickle key. Reads older pickles too: under the legacy static key, and account
// pickles of the legacy back end under the empty key.
class VodozemacE2eeManager : public E2eeManager {
public:
    static QCoro::Task<std::unique_ptr<VodozemacE2eeManager>> create(std::optional<QString> accountPickle, E2eeServices services);

    QCoro::Task<AccountCreationResult> createAccount() override;
    QCoro::Task<> publishKeys() override;
    QString getAccountPickle() override;
    QCoro::Task<EncryptionResult> encrypt(QString deviceId, QString plaintext) override;
    QCoro::Task<QString> decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType) override;
    void dispose() override;

    // Restore order of an account pickle: installation key, legacy static key, then the legacy
    // back end's pickle under the empty key. The last failure propagates.
    static LibolmAccount restoreAccount(const PickleKeys &keys, const QByteArray &pickle);
    // A session pickle is read under the installation key, then the legacy static key.
    static LibolmSession restoreSession(const PickleKeys &keys, const QByteArray &pickle);

private:
    VodozemacE2eeManager(LibolmAccount account, PickleKeys keys, E2eeServices services, QString storedPickle);

    void checkNotDisposed() const;
    // Both need e2eeStateLock() held: they adopt a newer stored copy of this account, and write it.
    QCoro::Task<> refreshAccountLocked();
    QCoro::Task<> saveAccountLocked();
    QCoro::Task<> replaceUsedKey(QString deviceId);

    LibolmAccount m_account;
    PickleKeys m_keys;
    E2eeServices m_services;
    // The stored pickle this manager's copy was last read from or written as.
    QString m_storedPickle;
    bool m_disposed = false;
};

} // namespace tolvic
