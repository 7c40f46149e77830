/*
 * Answers the plug-in's requests about the foreground window, capture affinity and system version
 * with direct Win32 calls; setDisplayAffinity and lastError share no member, only the calling
 * thread's last-error value.
 */
#include "capture_veil_platform.h"

#include <windows.h>

namespace capture_veil {

namespace {

class WindowsPlatform final : public CaptureVeilPlatform {
public:
    WindowHandle foregroundWindow() override { return GetForegroundWindow(); }

    bool setDisplayAffinity(WindowHandle window, uint32_t affinity) override
    {
        return SetWindowDisplayAffinity(static_cast<HWND>(window), affinity) != FALSE;
    }

    // Must follow the failed call on the same thread, before another system call can overwrite the
    // value.
    uint32_t lastError() override { return GetLastError(); }

    bool isOsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePackMajor) override
    {
        OSVERSIONINFOEXW version = {};
        version.dwOSVersionInfoSize = sizeof(version);
        version.dwMajorVersion = major;
        version.dwMinorVersion = minor;
        version.wServicePackMajor = static_cast<WORD>(servicePackMajor);
        DWORDLONG conditions = 0;
        // Each field is compared with greater-or-equal, major first, so a 10.0 system satisfies a
        // request for 6.2 although its minor number is smaller.
        conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
        conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
        conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions) != FALSE;
    }
};

} // namespace

std::unique_ptr<CaptureVeilPlatform> makeSystemPlatform()
{
    return std::make_unique<WindowsPlatform>();
}

} // namespace capture_veil
