#pragma once

#include <memory>

namespace tolvic {

class SessionController;

// Registers the engine's sign-in services: sign-in and sign-out, the sync loop and the socket.
// Answers the session controller they share.
std::shared_ptr<SessionController> registerSignInServices();

} // namespace tolvic
