#include "backend/repository/session/sign_out_request.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"

#include <memory>

namespace tolvic {

namespace {

QCoro::Task<> runSignOut(std::shared_ptr<SignOutHandler> handler)
{
    // The frame holds the handler: the sign-out may unregister it before it finishes.
    QCoro::Task<> logout = handler->logout();
    co_await std::move(logout);
}

} // namespace

void requestSignOut(const QString &what)
{
    auto handler = ServiceRegistry::instance().tryFind<SignOutHandler>();
    if (!handler) {
        logger().w(QStringLiteral("Sign-out requested, but no SignOutHandler is registered"));
        return;
    }
    startDetached(runSignOut(std::move(handler)), what);
}

} // namespace tolvic
