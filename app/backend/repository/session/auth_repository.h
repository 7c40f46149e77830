#pragma once

#include "backend/async/async_mutex.h"
#include "backend/sign_out_handler.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

class Clock;
class SessionController;

// Sign-in, sign-out and the account's password operations.
class AuthRepository {
public:
    virtual ~AuthRepository() = default;

    // Resolves the tenant, restores this installation's device of the account (when the server knows
    // it and its account is stored here) or registers a new one, stores the ids and tokens and starts the signed-in services. Completes
    // once they run.
    virtual QCoro::Task<> login(QString email, QString password) = 0;
    // Stops the signed-in loops, forgets the database and client, returns to sign-in and clears
    // the signed-in ids and tokens. It waits for the work of the sign-in, so that work itself
    // never awaits it (it asks for a sign-out without waiting).
    virtual QCoro::Task<> logout() = 0;
    // Asks the server to send a reset code to the address.
    virtual QCoro::Task<> forgotPassword(QString email) = 0;
    // Sets a new password with the code the server sent.
    virtual QCoro::Task<> changePassword(QString email, QString code, QString password) = 0;
};

// The one implementation, and the sign-out the core reaches on a "#logout" from the server.
// Sign-ins and sign-outs run one at a time, in the order they were asked for: a second `login`
// while one runs waits for it and then runs.
class AuthRepositoryImpl final : public AuthRepository, public SignOutHandler {
public:
    // `sessions` runs the signed-in services; `clock` (times written into rows) must outlive this.
    explicit AuthRepositoryImpl(std::shared_ptr<SessionController> sessions);
    AuthRepositoryImpl(std::shared_ptr<SessionController> sessions, Clock &clock);

    QCoro::Task<> login(QString email, QString password) override;
    QCoro::Task<> logout() override;
    QCoro::Task<> forgotPassword(QString email) override;
    QCoro::Task<> changePassword(QString email, QString code, QString password) override;

    // The name this installation registers its device under: "Linux (" + the system's pretty name + ")".
    static QString deviceName();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace tolvic
