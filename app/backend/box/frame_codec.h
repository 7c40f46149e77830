#pragma once

#include "backend/box/box_key.h"
#include "backend/box/box_value.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace tolvic {

// One frame as found in a box file. A deletion frame has no value.
struct BoxFrame {
    BoxKey key;
    std::optional<BoxValue> value;
    qint64 offset = 0;
    qint64 length = 0;
};

// Frames read from the start of a file up to the first frame that is cut short or whose
// checksum does not match (`badOffset`), if any.
struct BoxFrameScan {
    std::vector<BoxFrame> frames;
    std::optional<qint64> badOffset;
};

// The byte form of box frames: little-endian length, key, optional value, CRC-32.
class FrameCodec {
public:
    static constexpr qint64 kMinFrameLength = 8;
    static constexpr int kMaxTextKeyBytes = 255;

    // A frame that sets `key` to `value`, or deletes `key` when `value` is none. Fails with
    // BoxException for a text key longer than 255 bytes of UTF-8 or holding a lone surrogate.
    static QByteArray encode(const BoxKey &key, const std::optional<BoxValue> &value);

    // Reads every whole frame of `bytes`. A frame with a good checksum but an unknown key or
    // value type, or a key or value running past its frame, fails with BoxException.
    static BoxFrameScan scan(const QByteArray &bytes);

    // zlib's CRC-32.
    static quint32 crc32(const char *data, qint64 size);
};

} // namespace tolvic
