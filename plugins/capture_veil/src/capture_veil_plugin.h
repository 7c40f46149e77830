#pragma once

#include "capture_veil_platform.h"
#include "tolvic_engine/method_channel.h"
#include "tolvic_engine/tolvic_engine.h"

#include <memory>
#include <ostream>

namespace capture_veil {

// The "capture_veil" channel: switches screen-capture protection of the foreground window,
// re-applies the last state asked for, and tells the Windows version. `isSecure` is the last
// protection state asked for with "enableSecureFlag".
class CaptureVeilPlugin {
public:
    // Creates the channel on the registrar's messenger and a plug-in that the registrar keeps.
    static void AttachToRegistrar(TolvicRegistrar *registrar);

    CaptureVeilPlugin(std::unique_ptr<CaptureVeilPlatform> platform, std::ostream &out, std::ostream &err);

    void HandleChannelCall(const tolvic::engine::MethodCall &call, std::unique_ptr<tolvic::engine::MethodResult> result);

    bool isSecure() const { return m_isSecure; }

private:
    void enableSecureFlag(const tolvic::engine::EncodableValue &arguments, tolvic::engine::MethodResult &result);
    void resetSecureFlag(tolvic::engine::MethodResult &result);
    void getPlatformVersion(tolvic::engine::MethodResult &result);
    bool IsOsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePackMajor);

    std::unique_ptr<CaptureVeilPlatform> m_platform;
    std::ostream &m_out;
    std::ostream &m_err;
    std::unique_ptr<tolvic::engine::MethodChannel> m_channel;
    bool m_isSecure = false;
};

} // namespace capture_veil
