#pragma once

#include "backend/database/tables.h"

#include <QVariantList>

namespace tolvic {

// The indicators of a message's properties, in this order: burn (the message has a burn
// duration; {kind: "bar", burnAt, hasBurnAt, isReadOnce}), geofence (it carries a geofence;
// {kind: "geofence"}) and face verification (its channel is tolvicOn; {kind: "fr"}).
QVariantList buildMessageModifiers(const Message &message);

} // namespace tolvic
