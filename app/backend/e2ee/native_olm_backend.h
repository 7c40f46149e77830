#pragma once

#include "backend/e2ee/olm_backend.h"

namespace tolvic {

// Olm inside tolvic_native, reached through the native bridge as handles of `olm_native`. The
// library seals pickles under the key given to olm_native::setPickleKey. Each native encrypt and
// decrypt is timed and reported on the standard output ("Executed in <n> ms"), flushed at once
// only while the log level is debug or trace.
class NativeOlmBackend : public OlmBackend {
public:
    std::unique_ptr<OlmAccountObject> createAccount() override;
    std::unique_ptr<OlmAccountObject> restoreAccount(const QString &pickle) override;
    std::unique_ptr<OlmSessionObject> restoreSession(const QString &pickle) override;
};

} // namespace tolvic
