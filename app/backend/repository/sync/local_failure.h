#pragma once

#include "backend/text_exception.h"

#include <exception>

namespace tolvic {

// Whether a failure comes from this device's own state rather than from what it was handling:
// its database (busy, locked, unwritable, full, damaged, closed), its secret store, or a signed-in
// account that is missing or already disposed. Such a failure says nothing about an event, so an
// event is never given up because of it.
bool isLocalFailure(const std::exception_ptr &failure);

// A question the server had to answer before an event could be decided (whose device sent it,
// which conversations there are) got no usable answer: a failure, or an answer that cannot be
// read or whose rows this device cannot store. That says nothing about the event either: it stays
// on the server and is tried again, however often this happens; after a few such failures in a row
// the sync loop sets it aside for a while and goes on with the events behind it.
class ServerLookupException : public TextException {
public:
    using TextException::TextException;
};

// Whether a failure of an event's handler leaves the event's attempts as they were: a local
// failure or a look-up the server did not answer.
bool isNoAttemptOfTheEvent(const std::exception_ptr &failure);

} // namespace tolvic
