#include "backend/secrets/secret_cipher.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary stored texts to the reader of sealed secrets ("tvs1:" + base64 of nonce,
// ciphertext and tag). A text nobody sealed under the key never opens; the same bytes, read as
// the clear text of a secret, seal and open back to themselves, and no longer open once one
// byte of the sealed form is changed or under another context.
namespace {

const QByteArray kKey(tolvic::SecretCipher::kKeySize, '\x5a');
const QByteArray kContext("tolvic/fuzz/access-token");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);

    // The fuzzer cannot forge a tag: nothing it writes may open.
    if (tolvic::SecretCipher::open(kKey, text, kContext))
        __builtin_trap();
    if (tolvic::SecretCipher::open(kKey, QStringLiteral("tvs1:") + QString::fromLatin1(bytes), kContext))
        __builtin_trap();

    const QString sealed = tolvic::SecretCipher::seal(kKey, text, kContext);
    if (!tolvic::SecretCipher::isSealed(sealed))
        __builtin_trap();
    const auto opened = tolvic::SecretCipher::open(kKey, sealed, kContext);
    if (!opened || *opened != text)
        __builtin_trap();
    if (tolvic::SecretCipher::open(kKey, sealed, kContext + "/other"))
        __builtin_trap();

    // One changed byte of the sealed blob, at a place and by a value the input picks.
    QByteArray blob = QByteArray::fromBase64(sealed.mid(5).toLatin1());
    const std::size_t at = size > 0 ? data[0] % static_cast<std::size_t>(blob.size()) : 0;
    const char flip = size > 1 && data[1] != 0 ? static_cast<char>(data[1]) : '\x01';
    blob[static_cast<qsizetype>(at)] = static_cast<char>(blob[static_cast<qsizetype>(at)] ^ flip);
    if (tolvic::SecretCipher::open(kKey, QStringLiteral("tvs1:") + QString::fromLatin1(blob.toBase64()), kContext))
        __builtin_trap();
    return 0;
}
