#pragma once

// Leak checking paused on this thread while a `LeakCheckPause` lives (in sanitized builds): for
// tests whose Qt parts leave memory behind that is not ours to free.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TOLVIC_HAS_LSAN 1
#endif
#endif
#ifndef TOLVIC_HAS_LSAN
#define TOLVIC_HAS_LSAN 0
#endif

namespace tolvic::test {

struct LeakCheckPause {
#if TOLVIC_HAS_LSAN
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
#endif
};

} // namespace tolvic::test
