#pragma once

#include <QString>

namespace tolvic {

// Starts the sign-out of the registered SignOutHandler without waiting for it; its failure is
// logged with `what`. Work of the sign-in that is ending (a sync handler, the socket) asks for
// sign-out this way: sign-out waits for that work, so the work must not wait for sign-out.
void requestSignOut(const QString &what);

} // namespace tolvic
