#pragma once

#include "backend/async/async_mutex.h"

namespace tolvic {

// Serialises every read-change-write of the stored account pickle and of stored session pickles
// across all managers of the process. Never held across a server call.
AsyncMutex &e2eeStateLock();

} // namespace tolvic
