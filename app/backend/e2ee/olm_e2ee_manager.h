#pragma once

#include "backend/e2ee/olm_flow_manager.h"

namespace tolvic {

// The legacy manager: account, sessions and messages live inside tolvic_native and are reached
// through the native bridge (NativeOlmBackend); the library seals pickles under the installation
// key. Reports the stored row's session id when encrypting over it, logs the new account's keys
// and the ids of a new inbound session at debug level, and fails a second dispose.
class OlmE2eeManager : public OlmFlowManager {
public:
    static QCoro::Task<std::shared_ptr<OlmE2eeManager>> create(std::optional<QString> accountPickle, E2eeServices services);

    // A second dispose fails with "account disposed".
    void dispose() override;

protected:
    QString reportedSessionId(const StoredSession &row, const OlmSessionObject &session) const override;
    void accountCreated(const AccountCreationResult &result) override;
    void inboundSessionOpened(const QString &givenSessionId, const OlmSessionObject &session) override;

private:
    using OlmFlowManager::OlmFlowManager;
};

} // namespace tolvic
