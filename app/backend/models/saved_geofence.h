#pragma once

#include "backend/models/payload_message.h"

#include <QString>

#include <cstdint>

namespace tolvic {

// A geofence the user saved under a name, to pick again for later messages. Kept as JSON text:
// {"id":…,"name":…,"geofence":{…},"updatedAt":…}.
struct SavedGeofence {
    QString id;
    QString name;
    PayloadGeofence geofence;
    std::int64_t updatedAt = 0; // milliseconds since the epoch, UTC

    QString toJsonText() const;
    // Throws PayloadFormatException for text that is not a saved geofence.
    static SavedGeofence fromJsonText(const QString &text);
    bool operator==(const SavedGeofence &) const = default;
};

} // namespace tolvic
