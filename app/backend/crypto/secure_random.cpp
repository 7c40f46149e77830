/*
 * Fills a new array from OpenSSL and throws unless RAND_bytes reports success, so unfilled memory
 * is never returned as random.
 */
#include "backend/crypto/secure_random.h"

#include "backend/server_exceptions.h"

#include <openssl/rand.h>

namespace tolvic {

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw TextException(QStringLiteral("The secure random source failed."));
    return bytes;
}

} // namespace tolvic
