/*
 * Builds the manager whose Olm work runs behind the native bridge, and adds its own reporting to
 * the flows of OlmFlowManager. Creation fetches the pickle key, hands it to the library, and only
 * then restores or creates the account.
 */
#include "backend/e2ee/olm_e2ee_manager.h"

#include "backend/async/task_scope.h"
#include "backend/e2ee/native_olm_backend.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/logger.h"
#include "backend/native/olm_native.h"

namespace tolvic {

QCoro::Task<std::shared_ptr<OlmE2eeManager>> OlmE2eeManager::create(std::optional<QString> accountPickle, E2eeServices services)
{
    requireServices(services);
    PickleKeys keys = co_await services.pickleKeys->pickleKeys();
    // The sign-in may have ended while the key was fetched; nothing native is touched in that
    // case.
    services.scope->throwIfClosed();
    if (keys.installationKey.size() != 32)
        throw OlmException(QStringLiteral("The installation pickle key must be 32 bytes"));
    // This comes before the account is restored, since the library opens and seals pickles with
    // this key.
    olm_native::setPickleKey(keys.installationKey);
    auto backend = std::make_unique<NativeOlmBackend>();
    std::unique_ptr<OlmAccountObject> account = accountPickle ? backend->restoreAccount(*accountPickle) : backend->createAccount();
    co_return std::shared_ptr<OlmE2eeManager>(
        new OlmE2eeManager(std::move(backend), std::move(account), std::move(services), std::move(accountPickle)));
}

void OlmE2eeManager::dispose()
{
    // The base class would accept a repeated call quietly; this check makes it throw.
    checkNotDisposed();
    OlmFlowManager::dispose();
}

QString OlmE2eeManager::reportedSessionId(const StoredSession &row, const OlmSessionObject &) const
{
    return row.sessionId;
}

void OlmE2eeManager::accountCreated(const AccountCreationResult &result)
{
    logger().d(QStringLiteral("Identity keys: ") + result.first + QStringLiteral(", oneTimeKeys: ")
               + result.second.join(QStringLiteral(", ")));
}

void OlmE2eeManager::inboundSessionOpened(const QString &givenSessionId, const OlmSessionObject &session)
{
    logger().d(QStringLiteral("Input session id: ") + givenSessionId + QStringLiteral(", current session id: ") + session.sessionId());
}

QCoro::Task<> olmInit()
{
    try {
        // A failure is logged and not passed on, so the awaiting caller continues either way.
        olm_native::libolmInit();
    } catch (...) {
        logger().e(QStringLiteral("Olm initialization failed"), describeException(std::current_exception()));
    }
    co_return;
}

} // namespace tolvic
