/*
 * Lets the application's side of a method channel switch screen capture of the foreground window
 * on or off. installUtilsChannel routes calls to HandleUtilsCall, which checks the method and then
 * the arguments, and reaches the system only through CaptureAffinity.
 */
#include "utils_channel.h"

namespace tolvic::host {

using engine::EncodableMap;
using engine::EncodableValue;

void HandleUtilsCall(CaptureAffinity &affinity, const engine::MethodCall &call, engine::MethodResult &result)
{
    if (call.method != "setScreenshotEnabled") {
        result.notImplemented();
        return;
    }
    const auto *map = call.arguments.get<EncodableMap>();
    if (!map) {
        result.error("BAD_ARGUMENTS", "Expected map arguments");
        return;
    }
    const EncodableValue *value = engine::findValue(*map, EncodableValue("enabled"));
    if (!value) {
        result.error("BAD_ARGUMENTS", "Missing 'enabled' key in map arguments");
        return;
    }
    // A pointer tells a value of false from a value of another type, which gives null.
    const bool *enabled = value->get<bool>();
    if (!enabled) {
        result.error("BAD_ARGUMENTS", "Expected a boolean 'enabled' argument.");
        return;
    }
    // Looked up afresh on each call, and only after the arguments have passed, so a malformed call
    // changes no window.
    CaptureAffinity::WindowHandle window = affinity.foregroundWindow();
    if (!window) {
        result.error("NO_WINDOW", "Failed to get the window handle");
        return;
    }
    // "enabled" means capture is allowed: the opposite sense of protection.
    if (*enabled) {
        // On failure lastError() is read straight after the attempt and sent as the error's
        // details.
        if (affinity.setDisplayAffinity(window, CaptureAffinity::kNone))
            result.success(EncodableValue("Screen capture protection disabled"));
        else
            result.error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to remove screen capture protection",
                         EncodableValue(static_cast<int32_t>(affinity.lastError())));
    } else {
        if (affinity.setDisplayAffinity(window, CaptureAffinity::kExcludeFromCapture))
            result.success(EncodableValue("Screen capture protection enabled"));
        else
            result.error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection",
                         EncodableValue(static_cast<int32_t>(affinity.lastError())));
    }
}

std::unique_ptr<engine::MethodChannel> installUtilsChannel(TolvicMessenger *messenger, std::shared_ptr<CaptureAffinity> affinity)
{
    auto channel = std::make_unique<engine::MethodChannel>(messenger, kUtilsChannelName);
    // The captured shared_ptr keeps the affinity object alive as long as the handler; the result
    // object lives until HandleUtilsCall has returned.
    channel->setMethodCallHandler([affinity](const engine::MethodCall &call, std::unique_ptr<engine::MethodResult> result) {
        HandleUtilsCall(*affinity, call, *result);
    });
    return channel;
}

} // namespace tolvic::host
