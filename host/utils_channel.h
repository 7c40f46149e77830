#pragma once

#include "tolvic_engine/method_channel.h"

#include <cstdint>
#include <memory>

namespace tolvic::host {

inline constexpr char kUtilsChannelName[] = "com.mirrowend.tolvicdesktopapp/utils";

// What the utils channel needs from the system: the foreground window and its display affinity.
class CaptureAffinity {
public:
    using WindowHandle = void *;
    static constexpr uint32_t kNone = 0x00;
    static constexpr uint32_t kExcludeFromCapture = 0x11;

    virtual ~CaptureAffinity() = default;
    // nullptr when there is none.
    virtual WindowHandle foregroundWindow() = 0;
    // False on failure; lastError() then holds the system's error number.
    virtual bool setDisplayAffinity(WindowHandle window, uint32_t affinity) = 0;
    virtual uint32_t lastError() = 0;
};

// This system's layer (one file per system).
std::unique_ptr<CaptureAffinity> makeSystemCaptureAffinity();

// "setScreenshotEnabled" with {"enabled": bool}: true allows capture of the foreground window,
// false excludes it. Answers exactly once; keeps no state between calls.
void HandleUtilsCall(CaptureAffinity &affinity, const engine::MethodCall &call, engine::MethodResult &result);

// The utils channel on `messenger`, answered by HandleUtilsCall; installed while the returned
// channel lives.
std::unique_ptr<engine::MethodChannel> installUtilsChannel(TolvicMessenger *messenger, std::shared_ptr<CaptureAffinity> affinity);

} // namespace tolvic::host
