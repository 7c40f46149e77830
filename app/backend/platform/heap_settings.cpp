/*
 * Fixes glibc's malloc thresholds at start and trims free heap memory on request.
 */
#include "backend/platform/heap_settings.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvic {

namespace {
constexpr int kMmapThreshold = 4 * 1024 * 1024;
constexpr int kTrimThreshold = 2 * kMmapThreshold;
} // namespace

void configureHeapForLongRun()
{
#if defined(__GLIBC__)
    // Setting either threshold switches off glibc's own dynamic adjustment.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void releaseFreeHeapMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace tolvic
