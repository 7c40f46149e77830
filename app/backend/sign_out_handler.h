#pragma once

#include <qcoro/qcorotask.h>

namespace tolvic {

// Signs the user out when the server says the session is over (an error carrying "#logout").
// The layer that owns sign-in registers one in the ServiceRegistry; the core reaches sign-out
// only through this interface. The sign-out task holds the handler until it finishes.
class SignOutHandler {
public:
    virtual ~SignOutHandler() = default;

    // Stops the signed-in loops, forgets the database and client, returns to sign-in.
    virtual QCoro::Task<> logout() = 0;
};

} // namespace tolvic
