#include "backend/crypto/proto_buf_pre_key_message.h"
#include "backend/utils/base64.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary bytes to the base64 decoders and the pre-key reader: they may fail with
// FormatException, never crash or read out of bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        tolvic::ProtoBufPreKeyMessage::fromBuffer(bytes);
    } catch (const tolvic::FormatException &) {
    }
    try {
        const QByteArray decoded = tolvic::bytesFromBase64(bytes);
        // What decodes must encode back to the same bytes.
        if (tolvic::bytesFromBase64(decoded.toBase64()) != decoded)
            __builtin_trap();
    } catch (const tolvic::FormatException &) {
    }
    try {
        tolvic::fetchIdentityKey(QString::fromUtf8(bytes));
    } catch (const tolvic::FormatException &) {
    }
    try {
        tolvic::stringFromBase64(QString::fromLatin1(bytes));
    } catch (const tolvic::FormatException &) {
    }
    return 0;
}
