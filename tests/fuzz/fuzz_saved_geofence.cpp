#include "backend/models/saved_geofence.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary texts to the reader of a saved geofence (a value of the "saved_geofences" box).
// Whatever the text, the reader answers or fails with PayloadFormatException (the list leaves
// such an entry out and shows the others); what it answers is written back into a text that
// reads the same entry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    tolvic::SavedGeofence entry;
    try {
        entry = tolvic::SavedGeofence::fromJsonText(text);
    } catch (const tolvic::PayloadFormatException &) {
        return 0;
    }
    if (tolvic::SavedGeofence::fromJsonText(entry.toJsonText()) != entry)
        __builtin_trap();
    return 0;
}
