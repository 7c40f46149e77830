#pragma once

#include "utils_channel.h"

#include <ostream>

namespace tolvic::host {

// X11 and Wayland give a client no way to keep its window out of screen captures: the
// graphical session (DISPLAY or WAYLAND_DISPLAY) stands in for the foreground window, allowing
// capture always holds, and excluding fails with "operation not supported". The first refusal
// is written to `log`; later ones are only answered.
class LinuxCaptureAffinity final : public CaptureAffinity {
public:
    explicit LinuxCaptureAffinity(std::ostream &log);

    WindowHandle foregroundWindow() override;
    bool setDisplayAffinity(WindowHandle window, uint32_t affinity) override;
    uint32_t lastError() override { return m_lastError; }

private:
    std::ostream &m_log;
    bool m_refusalLogged = false;
    uint32_t m_lastError = 0;
    int m_session = 0;
};

} // namespace tolvic::host
