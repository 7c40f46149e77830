/*
 * Routes method calls from the "capture_veil" channel to changes of the foreground window's
 * capture affinity, and answers through the MethodResult that came with the call. A valid request
 * to enable or disable first stores the wanted state in m_isSecure and then tries to apply it; a
 * reset reads that state and applies it to whichever window is in front by then. System access
 * goes through the CaptureVeilPlatform given to the constructor, so the logic here does not depend
 * on the system.
 */
#include "capture_veil_plugin.h"

#include <iostream>
#include <string>

namespace capture_veil {

using tolvic::engine::EncodableMap;
using tolvic::engine::EncodableValue;
using tolvic::engine::MethodCall;
using tolvic::engine::MethodResult;

void CaptureVeilPlugin::AttachToRegistrar(TolvicRegistrar *registrar)
{
    auto channel = std::make_unique<tolvic::engine::MethodChannel>(registrar->messenger, "capture_veil");
    auto plugin = std::make_unique<CaptureVeilPlugin>(makeSystemPlatform(), std::cout, std::cerr);
    // The handler needs the address before ownership moves on. release() below hands over the same
    // object, so the pointer stays valid until the registrar's deleter runs.
    CaptureVeilPlugin *target = plugin.get();
    channel->setMethodCallHandler(
        [target](const MethodCall &call, std::unique_ptr<MethodResult> result) { target->HandleChannelCall(call, std::move(result)); });
    plugin->m_channel = std::move(channel);
    // Ownership goes over as a plain object pointer, so the deleter has to cast back to the same
    // type for the destructor, and with it the channel and the platform, to be run.
    registrar->add_plugin(registrar, plugin.release(), [](void *object) { delete static_cast<CaptureVeilPlugin *>(object); });
}

CaptureVeilPlugin::CaptureVeilPlugin(std::unique_ptr<CaptureVeilPlatform> platform, std::ostream &out, std::ostream &err)
    : m_platform(std::move(platform))
    , m_out(out)
    , m_err(err)
{
}

void CaptureVeilPlugin::HandleChannelCall(const MethodCall &call, std::unique_ptr<MethodResult> result)
{
    if (call.method == "enableSecureFlag")
        enableSecureFlag(call.arguments, *result);
    else if (call.method == "resetSecureFlag")
        resetSecureFlag(*result);
    else if (call.method == "getPlatformVersion")
        getPlatformVersion(*result);
    else
        result->notImplemented();
}

void CaptureVeilPlugin::enableSecureFlag(const EncodableValue &arguments, MethodResult &result)
{
    // The three argument checks come before m_isSecure is touched, so a malformed call leaves the
    // stored state as it was.
    const auto *map = arguments.get<EncodableMap>();
    if (!map) {
        result.error("BAD_ARGUMENTS", "Expected map arguments");
        return;
    }
    const EncodableValue *value = tolvic::engine::findValue(*map, EncodableValue("enable"));
    if (!value) {
        result.error("BAD_ARGUMENTS", "Missing 'enable' key in map arguments");
        return;
    }
    const bool *enable = value->get<bool>();
    if (!enable) {
        result.error("BAD_ARGUMENTS", "Expected a boolean 'enable' argument.");
        return;
    }
    // Kept even when the window cannot be changed now: the next reset applies it.
    m_isSecure = *enable;
    CaptureVeilPlatform::WindowHandle window = m_platform->foregroundWindow();
    if (!window) {
        result.error("NO_WINDOW", "Failed to get the window handle");
        return;
    }
    if (*enable) {
        // On failure the caller gets the system's error number as the third argument of the error.
        if (m_platform->setDisplayAffinity(window, kWdaExcludeFromCapture))
            result.success(EncodableValue("Screen capture protection enabled"));
        else
            result.error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection",
                         EncodableValue(static_cast<int32_t>(m_platform->lastError())));
    } else {
        if (m_platform->setDisplayAffinity(window, kWdaNone))
            result.success(EncodableValue("Screen capture protection disabled"));
        else
            result.error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to remove screen capture protection",
                         EncodableValue(static_cast<int32_t>(m_platform->lastError())));
    }
}

// Applies m_isSecure to the current foreground window. The real outcome goes to the two streams;
// the channel caller gets success even with no window or after a failed change. Before the first
// valid enableSecureFlag the state is false, so a reset removes protection.
void CaptureVeilPlugin::resetSecureFlag(MethodResult &result)
{
    CaptureVeilPlatform::WindowHandle window = m_platform->foregroundWindow();
    if (!window) {
        m_err << "Failed to get the window handle during ResetSecureFlag" << std::endl;
    } else if (m_isSecure) {
        if (m_platform->setDisplayAffinity(window, kWdaExcludeFromCapture)) {
            m_out << "Screen capture protection reapplied during reset." << std::endl;
        } else {
            // Read before writing: the write itself may change the thread's last error.
            const uint32_t error = m_platform->lastError();
            m_err << "Failed to reapply screen capture protection during reset. Error: " << error << std::endl;
        }
    } else {
        if (m_platform->setDisplayAffinity(window, kWdaNone)) {
            m_out << "Screen capture protection removed during reset." << std::endl;
        } else {
            const uint32_t error = m_platform->lastError();
            m_err << "Failed to remove screen capture protection during reset. Error: " << error << std::endl;
        }
    }
    result.success(EncodableValue("Screen capture protection refreshed"));
}

// The tests run from newest to oldest because each also holds for later systems: Windows 8.1,
// version 6.3, fails the first and stops at the second with "8". If none holds, the answer is just
// the prefix.
void CaptureVeilPlugin::getPlatformVersion(MethodResult &result)
{
    std::string version = "Windows ";
    if (IsOsVersionAtLeast(10, 0, 0))
        version += "10+";
    else if (IsOsVersionAtLeast(6, 2, 0))
        version += "8";
    else if (IsOsVersionAtLeast(6, 1, 0))
        version += "7";
    result.success(EncodableValue(version));
}

bool CaptureVeilPlugin::IsOsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePackMajor)
{
    return m_platform->isOsVersionAtLeast(major, minor, servicePackMajor);
}

} // namespace capture_veil
