#pragma once

#include "backend/repository/user_session.h"

#include <qcoro/qcorotask.h>

namespace tolvic {

// The only reader of the server's per-device queue of sync events: while a user is signed in it
// waits for wakes and, on each one, fetches the pending events, applies each through its
// handler and acknowledges it. It never polls on a timer.
class SyncRepository {
public:
    virtual ~SyncRepository() = default;

    // Starts the loop for one sign-in, as a task of the session's scope, and returns at once. The
    // first fetch runs right after the caller's task.
    virtual void start(UserSession session) = 0;
    // Ends the loop: wakes still pending are dropped, a fetch under way stops at its next event.
    // Completes when the loop has ended. Call it before the session's scope closes.
    virtual QCoro::Task<> stop() = 0;
    // One more fetch (after the one running, if any); nothing while no loop runs.
    virtual void processPendingSyncEvents() = 0;
};

} // namespace tolvic
