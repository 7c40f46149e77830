#pragma once

#include "backend/graphql/generated/events_graphql.h"
#include "backend/repository/session/user_session.h"

#include <qcoro/qcorotask.h>

namespace tolvic {

// Applies the message events of the sync queue (MESSAGE_added, MESSAGE_delivered, MESSAGE_read,
// MESSAGE_attachmentUploaded) for one signed-in user. The sync loop acknowledges an event once
// handle() completes; a failure leaves it on the server to be offered again.
class IncomingEventHandler {
public:
    virtual ~IncomingEventHandler() = default;

    virtual QCoro::Task<> handle(UserSession session, Query$SyncEventsQuery$syncEvents event) = 0;
};

} // namespace tolvic
