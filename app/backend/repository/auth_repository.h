#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// Sign-in, sign-out and the account's password operations.
class AuthRepository {
public:
    virtual ~AuthRepository() = default;

    // Signs in with the texts exactly as typed; fails with NetworkException, GraphQLException
    // or another error.
    virtual QCoro::Task<> login(QString email, QString password) = 0;
    // Stops the signed-in loops, forgets the database and client, returns to sign-in.
    virtual QCoro::Task<> logout() = 0;
    // Asks the server to send a password reset code to the address.
    virtual QCoro::Task<> forgotPassword(QString email) = 0;
    // Sets the new password when the code is right.
    virtual QCoro::Task<> changePassword(QString email, QString code, QString password) = 0;
};

} // namespace tolvic
