/*
 * Supplies byte buffers that are overwritten before their memory is freed, and fills them from
 * OpenSSL's random generator.
 */
#include "backend/e2ee/libolm_util.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace tolvic {

SecureBytes::SecureBytes(std::size_t size)
    : m_bytes(size)
{
}

SecureBytes::SecureBytes(const QByteArray &copyOf)
    : m_bytes(copyOf.cbegin(), copyOf.cend())
{
}

SecureBytes::~SecureBytes()
{
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

SecureBytes olmRandom(std::size_t count)
{
    SecureBytes bytes(count);
    // A count of 0 gives an empty buffer; a failed draw throws, so unfilled bytes are not
    // returned.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return bytes;
}

} // namespace tolvic
