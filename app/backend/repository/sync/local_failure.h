#pragma once

#include <exception>

namespace tolvic {

// Whether a failure comes from this device's own state rather than from what it was handling:
// its database (busy, locked, unwritable, full, damaged, closed), its secret store, or a signed-in
// account that is missing or already disposed. Such a failure says nothing about an event, so an
// event is never given up because of it.
bool isLocalFailure(const std::exception_ptr &failure);

} // namespace tolvic
