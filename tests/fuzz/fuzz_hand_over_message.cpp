#include "backend/platform/single_instance.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary lines to the reader of a later start's hand-over message (what the running
// program reads from its local socket). Whatever the bytes, the reader answers a list of texts or
// nothing; a list it answers is written back by the writer into a message that reads the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray line(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<QStringList> arguments = tolvic::SingleInstance::decodeMessage(line);
    if (!arguments)
        return 0;
    if (line.size() > tolvic::SingleInstance::kMaxMessageBytes)
        __builtin_trap();
    const QByteArray again = tolvic::SingleInstance::encodeMessage(*arguments);
    if (!again.endsWith('\n') || again.count('\n') != 1)
        __builtin_trap();
    if (tolvic::SingleInstance::decodeMessage(again) != arguments)
        __builtin_trap();
    return 0;
}
