#pragma once

#include "backend/database/query.h"
#include "backend/database/timestamp.h"

#include <QString>

#include <optional>

namespace tolvic {

class Clock;

// What every repository writes and reads its rows with.

// The current time of `clock` as it is stored (UTC).
Timestamp nowOf(const Clock &clock);

// A time the server sent (ISO-8601); none when it does not parse.
std::optional<Timestamp> serverTime(const QString &text);

// `"id" = ?` for the given id (the condition of an update or delete).
Query byId(const QString &id);

// The `message` row with that id.
Query messageById(const QString &messageId);

} // namespace tolvic
