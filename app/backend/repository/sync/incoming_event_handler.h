#pragma once

#include "backend/graphql/generated/events_graphql.h"
#include "backend/repository/session/user_session.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <vector>

namespace tolvic {

// Applies the message events of the sync queue (MESSAGE_added, MESSAGE_delivered, MESSAGE_read,
// MESSAGE_attachmentUploaded) for one signed-in user. The sync loop acknowledges an event once
// handle() completes; a failure leaves it on the server to be offered again.
class IncomingEventHandler {
public:
    virtual ~IncomingEventHandler() = default;

    virtual QCoro::Task<> handle(UserSession session, Query$SyncEventsQuery$syncEvents event) = 0;

    // Several consecutive events, in order. Answers one entry per event it went through: empty for
    // an event handled as handle() would have completed it, else the failure handle() would have
    // thrown for it. It stops after the first failure; the events after the answered ones were not
    // looked at (at least one is answered). The end of the sign-in is thrown. This one runs
    // handle() for each event in turn.
    virtual QCoro::Task<std::vector<std::exception_ptr>> handleBatch(UserSession session,
                                                                     std::vector<Query$SyncEventsQuery$syncEvents> events);
};

} // namespace tolvic
