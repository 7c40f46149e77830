/*
 * Builds the sign-in services around one shared SessionController and one shared sync repository,
 * then registers them under their interfaces.
 */
#include "backend/repository/session/sign_in_services.h"

#include "backend/repository/session/auth_repository.h"
#include "backend/repository/session/session_controller.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"

namespace tolvic {

std::shared_ptr<SessionController> registerSignInServices()
{
    auto &registry = ServiceRegistry::instance();
    auto sessions = std::make_shared<SessionController>();
    auto auth = std::make_shared<AuthRepositoryImpl>(sessions);
    auto sync = std::make_shared<SyncRepositoryImpl>();
    registry.put<SyncRepository>(sync);
    registry.put<WsRepository>(std::make_shared<WsRepositoryImpl>(sync));
    registry.put<SessionController>(sessions);
    registry.put<AuthRepository>(auth);
    // The same object as the AuthRepository above, so a sign-out asked for by the server takes its
    // turn with the user's own sign-ins and sign-outs.
    registry.put<SignOutHandler>(auth);
    return sessions;
}

} // namespace tolvic
