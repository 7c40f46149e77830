#pragma once

#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/olm_backend.h"

#include <memory>
#include <optional>
#include <typeindex>

namespace tolvic {

// The one Olm flow of both managers, over the back end they select. Each step reads the stored
// state under e2eeStateLock(), works on a copy of the account that follows the stored pickle, and
// answers the state change for its caller to commit; the stored pickle stays the truth, so a
// change that is never committed is forgotten at the next step.
class OlmFlowManager : public E2eeManager, public std::enable_shared_from_this<OlmFlowManager> {
public:
    QCoro::Task<AccountCreationResult> createAccount() override;
    QCoro::Task<> publishKeys() override;
    QString getAccountPickle() override;
    QCoro::Task<E2eeOutcome<EncryptionResult>> encrypt(QString deviceId, QString plaintext) override;
    QCoro::Task<E2eeOutcome<std::vector<StoredSessionEncryption>>>
    encryptWithStoredSessions(std::vector<EncryptionRequest> requests) override;
    QCoro::Task<E2eeOutcome<QString>> decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType) override;
    QCoro::Task<E2eeOutcome<std::vector<BatchDecryption>>> decryptBatch(std::vector<DecryptionRequest> requests) override;
    QCoro::Task<> replaceUsedKey(std::optional<OneTimeKeyReplacement> replacement) override;
    // Releases the account; again without effect.
    void dispose() override;

protected:
    OlmFlowManager(std::unique_ptr<OlmBackend> backend, std::unique_ptr<OlmAccountObject> account, E2eeServices services,
                   std::optional<QString> storedPickle);

    // Fails with "account disposed" once the account is released.
    void checkNotDisposed() const;
    // Fails with std::invalid_argument unless every service is set.
    static void requireServices(const E2eeServices &services);

    // The session id reported when encrypting over a stored row.
    virtual QString reportedSessionId(const StoredSession &row, const OlmSessionObject &session) const;
    virtual void accountCreated(const AccountCreationResult &result);
    virtual void inboundSessionOpened(const QString &givenSessionId, const OlmSessionObject &session);

private:
    struct Encrypted {
        EncryptionResult result;
        E2eeStateChange change;
    };

    void checkScope() const;
    // With the lock held: continues from the stored account when it differs from this copy.
    QCoro::Task<> followStoredAccount();
    Encrypted encryptOverRow(const StoredSession &row, const QString &plaintext);
    // The row's session: from the sign-in's cache when it holds this very pickle, else unsealed.
    std::unique_ptr<OlmSessionObject> openSession(const StoredSession &row);
    std::type_index backEndType() const;
    // Gives a session with its new pickle back to the cache.
    void keepSession(const StoredSession &row, const QString &pickle, std::unique_ptr<OlmSessionObject> session);
    // A pre-key message that no stored session reads: a new inbound session from the account (the
    // account must follow the stored one already). Fails with UnableToDecryptException or the
    // library's error, leaving the account as it was.
    QString openInboundSession(const QString &deviceId, const QString &sessionId, const QString &body, const QByteArray &carried,
                               E2eeStateChange &change);
    std::optional<QString> decryptWithStoredRows(const std::vector<StoredSession> &rows, const QString &sessionId, int messageType,
                                                 const QString &body, E2eeStateChange &change);

    std::unique_ptr<OlmBackend> m_backend;
    std::unique_ptr<OlmAccountObject> m_account;
    E2eeServices m_services;
    // The stored pickle this copy of the account equals; none once the copy has changed in a way
    // that is not stored yet.
    std::optional<QString> m_storedPickle;
};

} // namespace tolvic
