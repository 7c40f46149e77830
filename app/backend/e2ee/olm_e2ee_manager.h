#pragma once

#include "backend/e2ee/e2ee_manager.h"
#include "backend/native/olm_native.h"

namespace tolvic {

// The legacy manager: account, sessions and messages live inside tolvic_native and are reached
// through the native bridge as handles; the library seals pickles under the installation key.
class OlmE2eeManager : public E2eeManager {
public:
    static QCoro::Task<std::unique_ptr<OlmE2eeManager>> create(std::optional<QString> accountPickle, E2eeServices services);

    QCoro::Task<AccountCreationResult> createAccount() override;
    QCoro::Task<> publishKeys() override;
    QString getAccountPickle() override;
    QCoro::Task<EncryptionResult> encrypt(QString deviceId, QString plaintext) override;
    QCoro::Task<QString> decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType) override;
    // A second dispose fails with "account disposed".
    void dispose() override;

private:
    OlmE2eeManager(olm_native::Account account, E2eeServices services, QString storedPickle);

    void checkNotDisposed() const;
    QCoro::Task<> refreshAccountLocked();
    QCoro::Task<> saveAccountLocked();
    QCoro::Task<> replaceUsedKey(QString deviceId);

    olm_native::Account m_account;
    E2eeServices m_services;
    QString m_storedPickle;
};

} // namespace tolvic
