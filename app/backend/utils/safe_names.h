#pragma once

#include <QString>

namespace tolvic {

// Checks for texts from outside (a server, a peer, a notification) that become part of a file
// name, a route or a stored key. Each check takes the whole text: nothing may follow the last
// allowed character, not even a line break.

// 1 to 64 ASCII letters, digits, "_" or "-".
bool isPlainId(const QString &id);

// 1 to 16 ASCII letters or digits (a file name's extension, without its dot).
bool isPlainExtension(const QString &extension);

} // namespace tolvic
