#include "backend/models/call_signals.h"

#include <cstddef>
#include <cstdint>

// A realtime socket frame from the server, and a call signal inside it: unreadable input fails
// with SignalFormatException, never a crash; a signal that reads writes back to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        (void)tolvic::WebSocketSyncEvent::fromJson(text);
    } catch (const tolvic::SignalFormatException &) {
    }
    try {
        (void)tolvic::CallEvent::fromSignalPayload(text);
    } catch (const tolvic::SignalFormatException &) {
    }
    try {
        const auto signal = tolvic::SignalData::fromJsonText(text);
        if (!(tolvic::SignalData::fromJsonText(signal.toJsonText()) == signal))
            __builtin_trap();
    } catch (const tolvic::SignalFormatException &) {
    }
    return 0;
}
