#pragma once

#include "backend/app_config.h"
#include "backend/e2ee/e2ee_services.h"
#include "backend/server_exceptions.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>

namespace tolvic {

// One Olm message for one device: base64 body, 0 pre-key / 1 normal, and the session it went over.
struct EncryptionResult {
    QString ciphertext;
    int messageType = 1;
    QString sessionId;
};

// The identity key text and the one-time key texts ("id#key") of a new account.
using AccountCreationResult = std::pair<QString, QStringList>;

class AccountDisposedException : public TextException {
public:
    AccountDisposedException();
};

class UnableToDecryptException : public TextException {
public:
    UnableToDecryptException();
};

// The device's Olm account and its sessions with other devices, for one batch of work.
// Operations run on the UI event loop; the caller keeps the manager alive until each has finished.
class E2eeManager {
public:
    virtual ~E2eeManager() = default;

    // Generates 100 one-time keys and answers the identity key and every unpublished key.
    virtual QCoro::Task<AccountCreationResult> createAccount() = 0;
    virtual QCoro::Task<> publishKeys() = 0;
    virtual QString getAccountPickle() = 0;
    virtual QCoro::Task<EncryptionResult> encrypt(QString deviceId, QString plaintext) = 0;
    virtual QCoro::Task<QString> decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType) = 0;
    virtual void dispose() = 0;
};

// A ready manager of the chosen implementation, its account restored from `accountPickle` (or new).
// Fails with the implementation's error when the pickle cannot be restored.
QCoro::Task<std::unique_ptr<E2eeManager>> makeE2eeManager(E2eeImpl impl, std::optional<QString> accountPickle = std::nullopt);
QCoro::Task<std::unique_ptr<E2eeManager>> makeE2eeManager(E2eeImpl impl, std::optional<QString> accountPickle,
                                                         E2eeServices services);

// Start-up initialisers; both log and swallow their failures.
QCoro::Task<> olmInit();
QCoro::Task<> vodozemacInit();

} // namespace tolvic
