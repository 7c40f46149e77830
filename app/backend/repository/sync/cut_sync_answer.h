#pragma once

#include "backend/graphql/generated/events_graphql.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace tolvic {

// What can be read of a SyncEventsQuery answer that was cut off (it grew past the client's
// limit): the events it holds whole, in order, and the id and type of the event the cut fell in.
struct CutSyncAnswer {
    std::vector<Query$SyncEventsQuery$syncEvents> events;
    // Empty when the cut fell before the event's id (its type) had arrived, or after the list.
    QString cutEventId;
    QString cutEventType;
    // Whole elements before the cut that cannot be read as events: skipped, as the reader of a
    // whole answer skips them.
    int skipped = 0;
};

// Reads the beginning of an answer of the form {"data":{"syncEvents":[…]}}. A whole element that
// is JSON but not an event is skipped (counted in `skipped`) and reading goes on after it; reading
// stops at text that is not JSON (the events before it are kept, no cut event is named). An answer
// of another form gives nothing.
CutSyncAnswer readCutSyncAnswer(const QByteArray &received);

} // namespace tolvic
