/*
 * Runs a batch of sync events through handle() one after another, starting an event only when the
 * one before it has completed.
 */
#include "backend/repository/sync/incoming_event_handler.h"

#include "backend/async/detached.h"

namespace tolvic {

QCoro::Task<std::vector<std::exception_ptr>> IncomingEventHandler::handleBatch(UserSession session,
                                                                               std::vector<Query$SyncEventsQuery$syncEvents> events)
{
    std::vector<std::exception_ptr> results;
    for (const Query$SyncEventsQuery$syncEvents &event : events) {
        std::exception_ptr failure;
        try {
            QCoro::Task<> handling = handle(session, event);
            co_await std::move(handling);
        } catch (const OwnerGoneException &) {
            // Caught ahead of the catch-all, which would otherwise record it as this event's own
            // failure.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // Three events of which the second fails give an empty entry and one failure.
        results.push_back(failure);
        if (failure)
            break;
    }
    co_return results;
}

} // namespace tolvic
