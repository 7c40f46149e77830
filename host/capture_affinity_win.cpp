/*
 * Passes capture-affinity calls straight to Win32 and keeps no state of its own.
 */
#include "utils_channel.h"

#include <windows.h>

namespace tolvic::host {

namespace {

class WindowsCaptureAffinity final : public CaptureAffinity {
public:
    WindowHandle foregroundWindow() override { return GetForegroundWindow(); }
    bool setDisplayAffinity(WindowHandle window, uint32_t affinity) override
    {
        return SetWindowDisplayAffinity(static_cast<HWND>(window), affinity) != FALSE;
    }
    // Has to be read on the thread of the failed call, before another Win32 call replaces the
    // value.
    uint32_t lastError() override { return GetLastError(); }
};

} // namespace

std::unique_ptr<CaptureAffinity> makeSystemCaptureAffinity()
{
    return std::make_unique<WindowsCaptureAffinity>();
}

} // namespace tolvic::host
