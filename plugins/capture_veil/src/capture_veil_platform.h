#pragma once

#include <cstdint>
#include <memory>

namespace capture_veil {

// Display affinities of a window: captured as usual, or left out of every screen capture.
inline constexpr uint32_t kWdaNone = 0x00;
inline constexpr uint32_t kWdaExcludeFromCapture = 0x11;

// What the plug-in needs from the operating system; one implementation per system, in its own file.
class CaptureVeilPlatform {
public:
    using WindowHandle = void *;

    virtual ~CaptureVeilPlatform() = default;
    // The window in the foreground, or nullptr.
    virtual WindowHandle foregroundWindow() = 0;
    // False on failure; lastError() then tells the system's error number.
    virtual bool setDisplayAffinity(WindowHandle window, uint32_t affinity) = 0;
    virtual uint32_t lastError() = 0;
    // The system is at least major.minor with at least the given service pack.
    virtual bool isOsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePackMajor) = 0;
};

std::unique_ptr<CaptureVeilPlatform> makeSystemPlatform();

} // namespace capture_veil
