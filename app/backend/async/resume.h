#pragma once

#include <coroutine>

namespace tolvic {

// Resumes `handle` from the application's event loop, never inside the caller's stack.
void resumeFromEventLoop(std::coroutine_handle<> handle);

} // namespace tolvic
