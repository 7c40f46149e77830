#include "capture_veil_platform.h"

#include <cerrno>
#include <cstdlib>

namespace capture_veil {

namespace {

// X11 and Wayland have no way for a client to keep one of its windows out of screen captures
// (a compositor or X server records every surface it shows). The graphical session stands in
// for the foreground window; leaving it capturable always holds, excluding it always fails with
// "operation not supported". This is not Windows, so no Windows version is reported either.
class LinuxPlatform final : public CaptureVeilPlatform {
public:
    WindowHandle foregroundWindow() override
    {
        const auto isSet = [](const char *name) {
            const char *value = std::getenv(name);
            return value && *value;
        };
        return isSet("WAYLAND_DISPLAY") || isSet("DISPLAY") ? static_cast<WindowHandle>(&m_session) : nullptr;
    }

    bool setDisplayAffinity(WindowHandle, uint32_t affinity) override
    {
        if (affinity == kWdaNone)
            return true;
        m_lastError = ENOTSUP;
        return false;
    }

    uint32_t lastError() override { return m_lastError; }

    bool isOsVersionAtLeast(unsigned, unsigned, unsigned) override { return false; }

private:
    int m_session = 0;
    uint32_t m_lastError = 0;
};

} // namespace

std::unique_ptr<CaptureVeilPlatform> makeSystemPlatform()
{
    return std::make_unique<LinuxPlatform>();
}

} // namespace capture_veil
