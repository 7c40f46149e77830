#include "backend/box/box_exception.h"
#include "backend/box/frame_codec.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary bytes to the box frame reader: a damaged file may fail with BoxException or
// stop at a bad frame, never crash, read out of bounds or allocate without bound.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const auto scan = tolvic::FrameCodec::scan(bytes);
        qint64 end = 0;
        for (const auto &frame : scan.frames) {
            // Frames are contiguous from offset 0 and the bad offset follows the last of them.
            if (frame.offset != end)
                __builtin_trap();
            end += frame.length;
        }
        if (scan.badOffset && *scan.badOffset != end)
            __builtin_trap();
    } catch (const tolvic::BoxException &) {
    }
    return 0;
}
