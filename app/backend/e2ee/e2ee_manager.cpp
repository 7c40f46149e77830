/*
 * Chooses and creates the Olm back end behind the E2eeManager interface, and runs a start-up check
 * of the loaded Olm library. The factory only dispatches: the chosen class restores the account,
 * and its errors pass through to the caller.
 */
#include "backend/e2ee/e2ee_manager.h"

#include "backend/e2ee/olm_e2ee_manager.h"
#include "backend/e2ee/vodozemac_e2ee_manager.h"
#include "backend/logger.h"

#include <olm/olm.h>

namespace tolvic {

AccountDisposedException::AccountDisposedException()
    : TextException(QStringLiteral("account disposed"))
{
}

UnableToDecryptException::UnableToDecryptException()
    : TextException(QStringLiteral("Unable to decrypt this message!"))
{
}

QCoro::Task<std::shared_ptr<E2eeManager>> makeE2eeManager(E2eeImpl impl, std::optional<QString> accountPickle, E2eeServices services)
{
    // Compares numbers rather than enumerators, so an out-of-range setting still picks a back end:
    // 2 gives vodozemac, and 0 or below gives libolm.
    if (static_cast<int>(impl) > static_cast<int>(E2eeImpl::libolm)) {
        std::shared_ptr<E2eeManager> manager = co_await VodozemacE2eeManager::create(std::move(accountPickle), std::move(services));
        co_return manager;
    }
    std::shared_ptr<E2eeManager> manager = co_await OlmE2eeManager::create(std::move(accountPickle), std::move(services));
    co_return manager;
}

QCoro::Task<> vodozemacInit()
{
    try {
        // The in-process Olm library needs no set-up beyond being loaded; its version check
        // makes sure the one we run against speaks Olm v1.
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        std::uint8_t patch = 0;
        olm_get_library_version(&major, &minor, &patch);
        // The throw lands in the catch below, so a wrong version is logged and start-up carries
        // on. std::to_string promotes the bytes to int and prints them as digits, not as
        // characters.
        if (major != 3)
            throw std::runtime_error("Unsupported Olm library version " + std::to_string(major) + "." + std::to_string(minor));
        logger().d(QStringLiteral("Vodozemac initialized"));
    } catch (...) {
        logger().e(QStringLiteral("Vodozemac initialization failed"), describeException(std::current_exception()));
    }
    // Nothing here is awaited, so this statement is what makes the function a coroutine; without
    // it the returned task would never be created.
    co_return;
}

} // namespace tolvic
