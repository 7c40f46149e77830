#pragma once

#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_backend.h"
#include "backend/e2ee/pickle_keys.h"

namespace tolvic {

// Olm in this process on libolm: everything it writes is sealed under the installation's key. It
// reads older pickles too: under the legacy static key, and account pickles of the legacy back end
// under the empty key.
class LibolmBackend : public OlmBackend {
public:
    explicit LibolmBackend(PickleKeys keys);

    std::unique_ptr<OlmAccountObject> createAccount() override;
    std::unique_ptr<OlmAccountObject> restoreAccount(const QString &pickle) override;
    std::unique_ptr<OlmSessionObject> restoreSession(const QString &pickle) override;
    // Every session owns its memory; randomness comes from the thread-safe secure generator.
    bool sessionsWorkInParallel() const override { return true; }

    // Restore order of an account pickle: installation key, legacy static key, then the legacy
    // back end's pickle under the empty key. The last failure propagates.
    static LibolmAccount restoreAccount(const PickleKeys &keys, const QByteArray &pickle);
    // A session pickle is read under the installation key, then the legacy static key.
    static LibolmSession restoreSession(const PickleKeys &keys, const QByteArray &pickle);

private:
    PickleKeys m_keys;
};

} // namespace tolvic
