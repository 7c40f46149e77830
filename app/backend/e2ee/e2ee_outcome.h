#pragma once

#include "backend/async/async_mutex.h"
#include "backend/e2ee/e2ee_state_change.h"

#include <utility>

namespace tolvic {

// The answer of an encryption step: its value, the state change it implies, and the process-wide
// state lock (e2eeStateLock()) held since the step read the stored state. The caller commits
// `change` with its own rows, then releases the lock (or lets the outcome go, which releases it):
//
//     auto decrypted = co_await manager->decrypt(deviceId, sessionId, ciphertext, type);
//     co_await database->transaction(... applyE2eeStateChange(ex, userId, decrypted.change); own rows ...);
//     decrypted.lock.release();
//     co_await manager->replaceUsedKey(decrypted.change.keyReplacement);
//
// No server call and no other encryption step may be awaited while the lock is held.
template<typename T>
struct E2eeOutcome {
    T value;
    E2eeStateChange change;
    AsyncMutex::Guard lock;
};

template<typename T>
E2eeOutcome<T> makeE2eeOutcome(T value, E2eeStateChange change, AsyncMutex::Guard lock)
{
    E2eeOutcome<T> outcome;
    outcome.value = std::move(value);
    outcome.change = std::move(change);
    outcome.lock = std::move(lock);
    return outcome;
}

} // namespace tolvic
