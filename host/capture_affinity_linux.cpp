/*
 * Answers capture-affinity requests on Linux without touching any window: allowing capture
 * succeeds, and any other value is refused and leaves ENOTSUP for lastError().
 */
#include "capture_affinity_linux.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace tolvic::host {

LinuxCaptureAffinity::LinuxCaptureAffinity(std::ostream &log)
    : m_log(log)
{
}

CaptureAffinity::WindowHandle LinuxCaptureAffinity::foregroundWindow()
{
    const auto isSet = [](const char *name) {
        const char *value = std::getenv(name);
        return value && *value;
    };
    // The address of m_session is just a non-null token for the session. A variable that is set
    // but empty counts as unset.
    return isSet("WAYLAND_DISPLAY") || isSet("DISPLAY") ? static_cast<WindowHandle>(&m_session) : nullptr;
}

bool LinuxCaptureAffinity::setDisplayAffinity(WindowHandle, uint32_t affinity)
{
    if (affinity == kNone)
        return true;
    m_lastError = ENOTSUP;
    if (!m_refusalLogged) {
        m_refusalLogged = true;
        m_log << "Screen capture protection is not available: X11 and Wayland cannot keep a window out of captures" << std::endl;
    }
    return false;
}

std::unique_ptr<CaptureAffinity> makeSystemCaptureAffinity()
{
    return std::make_unique<LinuxCaptureAffinity>(std::cerr);
}

} // namespace tolvic::host
