#include "backend/async/async_mutex.h"

#include "backend/async/resume.h"

namespace tolvic {

void AsyncMutex::State::unlock()
{
    if (waiters.empty()) {
        locked = false;
        return;
    }
    // Ownership passes straight to the oldest waiter, so nobody can barge in between; it
    // resumes from the event loop, not inside the releasing coroutine's stack. The waiter's
    // awaiter holds this state, so the hand-over survives the mutex object.
    auto next = waiters.front();
    waiters.pop_front();
    resumeFromEventLoop(next);
}

} // namespace tolvic
