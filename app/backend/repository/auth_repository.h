#pragma once

#include <qcoro/qcorotask.h>

namespace tolvic {

// Sign-in, sign-out and the account's password operations.
class AuthRepository {
public:
    virtual ~AuthRepository() = default;

    // Stops the signed-in loops, forgets the database and client, returns to sign-in.
    virtual QCoro::Task<> logout() = 0;
};

} // namespace tolvic
