#include "backend/models/payload_message.h"

#include <cstddef>
#include <cstdint>

// A peer's decrypted payload text: it may fail to read, never crash; what reads writes back to
// a text that reads as the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const auto message = tolvic::PayloadMessage::fromJsonText(text);
        const auto again = tolvic::PayloadMessage::fromJsonText(message.toJsonText());
        if (!(again == message))
            __builtin_trap();
        (void)message.toString();
        try {
            (void)message.messageType();
        } catch (const std::exception &) {
        }
    } catch (const tolvic::PayloadFormatException &) {
    }
    return 0;
}
