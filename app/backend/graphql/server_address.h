#pragma once

#include <QUrl>

namespace tolvic {

// Addresses from the server or the tenant resolution are used only over TLS (https, wss), or in
// clear (http, ws) to this machine (127.0.0.0/8, ::1, localhost).
bool isAllowedServerAddress(const QUrl &url);

} // namespace tolvic
