#pragma once

#include <QByteArray>

namespace tolvic {

// `count` bytes from OpenSSL's secure random source; throws TextException if it fails.
QByteArray secureRandomBytes(int count);

} // namespace tolvic
