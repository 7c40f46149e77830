/*
 * Builds the manager in a coroutine, because the pickle keys must be awaited before the back end
 * and its account can exist.
 */
#include "backend/e2ee/vodozemac_e2ee_manager.h"

#include "backend/async/task_scope.h"
#include "backend/e2ee/libolm_backend.h"
#include "backend/e2ee/olm_exception.h"

namespace tolvic {

QCoro::Task<std::shared_ptr<VodozemacE2eeManager>> VodozemacE2eeManager::create(std::optional<QString> accountPickle, E2eeServices services)
{
    requireServices(services);
    PickleKeys keys = co_await services.pickleKeys->pickleKeys();
    // The scope may have closed during the await; this stops before an account is made.
    services.scope->throwIfClosed();
    if (keys.installationKey.size() != 32)
        throw OlmException(QStringLiteral("The installation pickle key must be 32 bytes"));
    auto backend = std::make_unique<LibolmBackend>(std::move(keys));
    std::unique_ptr<OlmAccountObject> account = accountPickle ? backend->restoreAccount(*accountPickle) : backend->createAccount();
    // A restored account equals accountPickle, which becomes the stored pickle; a new account
    // passes none, being not stored yet.
    co_return std::shared_ptr<VodozemacE2eeManager>(
        new VodozemacE2eeManager(std::move(backend), std::move(account), std::move(services), std::move(accountPickle)));
}

} // namespace tolvic
