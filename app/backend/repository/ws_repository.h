#pragma once

#include "backend/repository/user_session.h"

#include <qcoro/qcorotask.h>

namespace tolvic {

// The realtime websocket of the signed-in user.
class WsRepository {
public:
    virtual ~WsRepository() = default;

    // Begins a connection attempt for one sign-in and returns at once.
    virtual void start(UserSession session) = 0;
    // Closes the connection; completes when it is closed.
    virtual QCoro::Task<> stop() = 0;
};

} // namespace tolvic
