/*
 * Classifies a stored exception by rethrowing it and seeing which catch clause takes it.
 * isNoAttemptOfTheEvent() asks isLocalFailure() first and adds only the look-up failure.
 */
#include "backend/repository/sync/local_failure.h"

#include "backend/database/database_exceptions.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/repository/e2ee/user_e2ee_services.h"
#include "backend/secrets/secret_store.h"

namespace tolvic {

bool isLocalFailure(const std::exception_ptr &failure)
{
    // std::rethrow_exception() must not be given a null pointer, so an empty failure is answered
    // first.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const SqliteException &error) {
        // An SQLite error that is no storage failure counts as an attempt of the event.
        return error.isStorageFailure();
    } catch (const DatabaseStateException &) {
        return true;
    } catch (const NoAccountPickleException &) {
        return true;
    } catch (const AccountDisposedException &) {
        return true;
    } catch (const SecretStoreException &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isNoAttemptOfTheEvent(const std::exception_ptr &failure)
{
    if (!failure)
        return false;
    if (isLocalFailure(failure))
        return true;
    try {
        std::rethrow_exception(failure);
    } catch (const ServerLookupException &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tolvic
