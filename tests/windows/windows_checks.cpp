// Checks of the Windows build, cross-compiled with mingw-w64 and run under wine64 by
// scripts/test (wine has no display affinity, so the protection answers take their error path):
// the capture_veil library through its export, the host's utils channel on the system layer,
// UTF-16 to UTF-8 conversion and the command line, and the host's top-level window class.
// Start it with the arguments: plain Grüße "東京 😀"
#include "capture_veil/capture_veil_plugin_c_api.h"
#include "entry_arguments.h"
#include "tolvic_engine/engine.h"
#include "utils_channel.h"
#include "win32_window_win.h"
#include "window_lifecycle.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tolvic::engine;
using namespace tolvic::host;

namespace {

// Both counters are changed only by check(); main prints them and derives the exit code from the
// failures.
int g_checks = 0;
int g_failures = 0;

// A failed check is counted and printed but does not stop the run. Code that can't go on without
// the condition has to test it again itself, as call() and checkWindow() do.
void check(bool condition, const std::string &what)
{
    ++g_checks;
    if (!condition) {
        ++g_failures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

std::string describeResponse(const MethodResponse &response)
{
    if (std::holds_alternative<NotImplemented>(response))
        return "not implemented";
    if (const auto *error = std::get_if<MethodError>(&response))
        return "error " + error->code + " " + error->message.value_or("") + " " + describe(error->details);
    return "success " + describe(std::get<EncodableValue>(response));
}

// Sends one method call through the engine as encoded bytes and decodes the answer, so the codec
// is exercised in both directions. The handler has to answer before send() returns: the reply
// lambda writes to a local vector whose size is read straight afterwards. Without one readable
// answer the result is NotImplemented, but by then a failure has been counted, so a caller
// expecting NotImplemented can't hide it.
MethodResponse call(Engine &engine, const std::string &channel, const std::string &method, const EncodableValue &arguments)
{
    std::vector<Bytes> answers;
    engine.send(channel, standard_method_codec::encodeMethodCall(MethodCall{method, arguments}),
                [&](Bytes reply) { answers.push_back(std::move(reply)); });
    check(answers.size() == 1, channel + " " + method + " answered exactly once");
    if (answers.size() != 1)
        return NotImplemented{};
    auto decoded = standard_method_codec::decodeResponse(answers[0].data(), answers[0].size());
    check(std::holds_alternative<MethodResponse>(decoded), channel + " " + method + " answer readable");
    if (!std::holds_alternative<MethodResponse>(decoded))
        return NotImplemented{};
    const MethodResponse response = std::get<MethodResponse>(decoded);
    std::printf("%s %s -> %s\n", channel.c_str(), method.c_str(), describeResponse(response).c_str());
    return response;
}

// The value may be of any encodable type, which lets the callers send a wrong one on purpose.
EncodableValue flag(const char *key, EncodableValue value)
{
    return EncodableValue(EncodableMap{{EncodableValue(key), std::move(value)}});
}

// The details must hold a non-zero int32_t. The pointer from get() is tested before it is read, so
// an error with no details, or details of another type, gives false instead of a crash.
bool isAffinityFailure(const MethodResponse &response, const char *message)
{
    const auto *error = std::get_if<MethodError>(&response);
    return error && error->code == "SET_WINDOW_DISPLAY_AFFINITY_FAILED" && error->message == message && error->details.get<int32_t>()
           && *error->details.get<int32_t>() != 0;
}

bool isError(const MethodResponse &response, const char *code, const char *message)
{
    const auto *error = std::get_if<MethodError>(&response);
    return error && error->code == code && error->message == message;
}

void checkCaptureVeil()
{
    Engine engine;
    CaptureVeilPluginRegisterWithRegistrar(engine.registrarForPlugin("CaptureVeilPlugin"));
    check(engine.hasHandler("capture_veil"), "capture_veil registers its channel");
    const MethodResponse version = call(engine, "capture_veil", "getPlatformVersion", EncodableValue());
    check(version == MethodResponse(EncodableValue("Windows 10+")), "wine reports Windows 10 or later");
    check(isAffinityFailure(call(engine, "capture_veil", "enableSecureFlag", flag("enable", EncodableValue(true))),
                            "Failed to apply screen capture protection"),
          "enableSecureFlag true takes the system's refusal path");
    check(isAffinityFailure(call(engine, "capture_veil", "enableSecureFlag", flag("enable", EncodableValue(false))),
                            "Failed to remove screen capture protection"),
          "enableSecureFlag false takes the system's refusal path");
    check(isError(call(engine, "capture_veil", "enableSecureFlag", EncodableValue(EncodableList{})), "BAD_ARGUMENTS",
                  "Expected map arguments"),
          "a list is refused");
    // An int32_t 1 keeps its type through the codec and must not pass for true. The message
    // differs from the one for the list, which is refused before any key is looked up.
    check(isError(call(engine, "capture_veil", "enableSecureFlag", flag("enable", EncodableValue(int32_t(1)))), "BAD_ARGUMENTS",
                  "Expected a boolean 'enable' argument."),
          "a number is refused");
    // This succeeds where the two enableSecureFlag calls fail, so its answer says nothing about
    // whether the system accepted the change.
    check(call(engine, "capture_veil", "resetSecureFlag", EncodableValue())
              == MethodResponse(EncodableValue("Screen capture protection refreshed")),
          "resetSecureFlag always answers refreshed");
    check(std::holds_alternative<NotImplemented>(call(engine, "capture_veil", "other", EncodableValue())),
          "an unknown method is not implemented");
}

void checkUtilsChannel()
{
    Engine engine;
    auto channel = installUtilsChannel(engine.messenger(), makeSystemCaptureAffinity());
    // The sense is the reverse of enableSecureFlag: disabling screenshots applies the protection,
    // so false pairs with "apply" and true with "remove".
    check(isAffinityFailure(call(engine, kUtilsChannelName, "setScreenshotEnabled", flag("enabled", EncodableValue(false))),
                            "Failed to apply screen capture protection"),
          "setScreenshotEnabled false takes the system's refusal path");
    check(isAffinityFailure(call(engine, kUtilsChannelName, "setScreenshotEnabled", flag("enabled", EncodableValue(true))),
                            "Failed to remove screen capture protection"),
          "setScreenshotEnabled true takes the system's refusal path");
    check(isError(call(engine, kUtilsChannelName, "setScreenshotEnabled", flag("enabled", EncodableValue("yes"))), "BAD_ARGUMENTS",
                  "Expected a boolean 'enabled' argument."),
          "a text is refused");
    check(std::holds_alternative<NotImplemented>(call(engine, kUtilsChannelName, "other", EncodableValue())),
          "an unknown utils method is not implemented");
}

void checkTextConversion()
{
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    // The last two cases hold half of a surrogate pair: 😀 is 0xd83d followed by 0xde00. One stray
    // half empties the whole result, even the valid "a" after it.
    const std::vector<Case> cases = {
        {u"", ""},
        {u"web_view_title_bar", "web_view_title_bar"},
        {u"Grüße", "Grüße"},
        {u"東京", "東京"},
        {u"😀", "😀"},
        {std::u16string(1, char16_t(0xd83d)), ""},
        {std::u16string(1, char16_t(0xde00)) + u"a", ""},
    };
    for (const Case &c : cases) {
        // Copying unit by unit is enough because wchar_t has 16 bits on Windows; a surrogate pair
        // stays two units.
        const std::wstring wide(c.utf16.begin(), c.utf16.end());
        check(WideToUtf8(wide.c_str()) == c.utf8, "WideToUtf8 of \"" + c.utf8 + "\"");
        check(utf16ToUtf8(c.utf16) == c.utf8, "the portable conversion agrees on \"" + c.utf8 + "\"");
    }
    check(WideToUtf8(nullptr).empty(), "WideToUtf8 of no text");
    // The quoted argument must stay one entry with its space. Started with other arguments, the
    // program fails this check.
    const std::vector<std::string> expected = {"plain", "Grüße", "東京 😀"};
    const std::vector<std::string> arguments = CollectEntryArguments();
    check(arguments == expected, "the command line arrives as UTF-8 without the program name");
}

// Counts the calls of the window's hooks, so that checkWindow() can tell a hook that ran once from
// one that ran twice or not at all.
class RecordingWindow : public Win32Window {
public:
    int created = 0;
    int closing = 0;

protected:
    bool OnWindowCreated() override
    {
        ++created;
        return true;
    }
    void OnWindowClosing() override { ++closing; }
};

// Follows one window from construction to the end of its object. The inner block ends the object's
// life before the last checks, which need it gone; info is declared outside because both parts use
// it.
void checkWindow()
{
    WNDCLASSW info;
    {
        RecordingWindow window;
        // The count follows the C++ object, not the system window: it is already 1 before
        // CreateHostWindow runs.
        check(WindowLifecycle::activeWindowCount() == 1, "one window object alive");
        // Set before the window is closed further down, where the quit message is expected.
        window.SetExitOnClose(true);
        const bool created = window.CreateHostWindow(L"TolvicDesktop", {10, 10}, {1280, 720});
        check(created && window.windowHandle(), "the window is created");
        if (!created)
            return;
        check(window.created == 1, "OnWindowCreated runs once");
        check(!IsWindowVisible(window.windowHandle()), "the window is created hidden");
        check(GetClassInfoW(GetModuleHandleW(nullptr), Win32Window::windowClassName(), &info) != FALSE, "the window class is registered");
        wchar_t title[64] = {};
        GetWindowTextW(window.windowHandle(), title, 64);
        check(std::wstring(title) == L"TolvicDesktop", "the title");
        RECT frame = {};
        GetWindowRect(window.windowHandle(), &frame);
        std::printf("window at %ld,%ld size %ldx%ld\n", frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
        // GetWindowRect measures the outer frame, so the 1280 x 720 include the title bar and
        // borders.
        check(frame.right - frame.left == 1280 && frame.bottom - frame.top == 720, "1280 x 720 at 96 DPI");
        window.ShowHostWindow();
        check(IsWindowVisible(window.windowHandle()) != FALSE, "ShowHostWindow shows it");
        // With this window in the foreground, the protection calls reach the system's refusal.
        SetForegroundWindow(window.windowHandle());
        check(GetForegroundWindow() == window.windowHandle(), "the window is in the foreground");
        // Both channel checks run inside this one because they need the window alive and in the
        // foreground; after DestroyWindow they would no longer have it.
        checkCaptureVeil();
        checkUtilsChannel();
        // DestroyWindow delivers WM_DESTROY before it returns, so the handle can be checked at
        // once, without a message loop.
        DestroyWindow(window.windowHandle());
        check(window.windowHandle() == nullptr, "a destroyed window forgets its handle");
        MSG message = {};
        // The filter picks out WM_QUIT alone and PM_REMOVE takes it off the queue. Its wParam
        // carries the exit code.
        const bool quit = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
        check(quit && message.wParam == 0, "closing the window posts the quit message with code 0");
        // The system window is gone here but its object isn't, and the class registration follows
        // the object.
        check(WindowLifecycle::windowClassRegistered(), "the class stays while the window object lives");
    }
    check(WindowLifecycle::activeWindowCount() == 0, "no window object alive");
    // Asks both the lifecycle's own record and the system, so a flag cleared without the class
    // really being unregistered would show.
    check(!WindowLifecycle::windowClassRegistered()
              && GetClassInfoW(GetModuleHandleW(nullptr), Win32Window::windowClassName(), &info) == FALSE,
          "the class is unregistered with the last window object");
}

} // namespace

int main()
{
    checkTextConversion();
    checkWindow();
    std::printf("windows checks: %d of %d held\n", g_checks - g_failures, g_checks);
    // Any failed check gives exit code 1, so a calling script needn't read the output.
    return g_failures == 0 ? 0 : 1;
}
