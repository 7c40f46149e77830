#include "backend/repository/sync/cut_sync_answer.h"

#include <cstddef>
#include <cstdint>

// The beginning of a sync answer cut off at the size limit, as the server sent it: any bytes read
// without a crash, and every cut of them reads no more whole events than the bytes themselves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray received(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const tolvic::CutSyncAnswer whole = tolvic::readCutSyncAnswer(received);
    const tolvic::CutSyncAnswer half = tolvic::readCutSyncAnswer(received.left(received.size() / 2));
    if (half.events.size() > whole.events.size())
        __builtin_trap();
    return 0;
}
