/*
 * Sends encoded method calls through an engine messenger to the capture veil plug-in and compares
 * the decoded answers. FakePlatform takes the place of the operating system: a test sets
 * SystemState, the plug-in asks the fake, and the affinity values it requests are recorded in the
 * same state. CaptureVeilChannel wires engine, channel and plug-in together, and its call method
 * covers the whole way from encoding to decoding. The plug-in keeps its secure flag between calls,
 * so the tables make sure of its value before a row is checked. The last test uses the exported
 * registration function and the real platform layer instead.
 */
#include "capture_veil/capture_veil_plugin_c_api.h"
#include "capture_veil_plugin.h"
#include "tolvic_engine/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace tolvic::engine;
using capture_veil::CaptureVeilPlatform;
using capture_veil::CaptureVeilPlugin;

namespace {

// Shared by reference between test and fake, so a change made after the plug-in was built takes
// effect at its next call.
struct SystemState {
    bool hasForegroundWindow = true;
    bool affinitySucceeds = true;
    uint32_t error = 5;
    // The newest version the fake system passes, as major * 100 + minor.
    unsigned version = 1000;
    // Holds the requested values in order, refused ones included.
    std::vector<uint32_t> affinities;
};

class FakePlatform final : public CaptureVeilPlatform {
public:
    explicit FakePlatform(SystemState &state)
        : m_state(state)
    {
    }
    // The address of a member serves as the handle; setDisplayAffinity compares it, so the plug-in
    // has to pass on the very window it got here.
    WindowHandle foregroundWindow() override { return m_state.hasForegroundWindow ? &m_window : nullptr; }
    bool setDisplayAffinity(WindowHandle window, uint32_t affinity) override
    {
        EXPECT_EQ(window, &m_window);
        m_state.affinities.push_back(affinity);
        return m_state.affinitySucceeds;
    }
    uint32_t lastError() override { return m_state.error; }
    bool isOsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePackMajor) override
    {
        EXPECT_EQ(servicePackMajor, 0u);
        // 6.3 becomes 603 and 10.0 becomes 1000, so versions compare as plain numbers while the
        // minor part stays below 100.
        return m_state.version >= major * 100 + minor;
    }

private:
    SystemState &m_state;
    int m_window = 0;
};

EncodableValue enableArguments(EncodableValue enable)
{
    return EncodableValue(EncodableMap{{EncodableValue("enable"), std::move(enable)}});
}

// The plug-in on a real engine messenger, called the way the host's engine calls it.
class CaptureVeilChannel : public ::testing::Test {
protected:
    CaptureVeilChannel()
    {
        m_channel.setMethodCallHandler(
            [this](const MethodCall &call, std::unique_ptr<MethodResult> result) { m_plugin.HandleChannelCall(call, std::move(result)); });
    }

    MethodResponse call(const std::string &method, const EncodableValue &arguments = EncodableValue())
    {
        std::vector<Bytes> answers;
        m_engine.send("capture_veil", standard_method_codec::encodeMethodCall(MethodCall{method, arguments}),
                      [&](Bytes reply) { answers.push_back(std::move(reply)); });
        // The count is read right after send, so the answer has to come before send returns, and
        // exactly once.
        EXPECT_EQ(answers.size(), 1u) << method;
        EXPECT_EQ(m_engine.pendingReplies(), 0u);
        EXPECT_EQ(m_engine.repeatedAnswers(), 0u);
        // EXPECT_EQ does not leave the function, so this keeps answers[0] from being read when
        // nothing came.
        if (answers.empty())
            return NotImplemented{};
        auto decoded = standard_method_codec::decodeResponse(answers[0].data(), answers[0].size());
        EXPECT_TRUE(std::holds_alternative<MethodResponse>(decoded));
        return std::get<MethodResponse>(decoded);
    }

    // The order of the members matters: the channel is built from the engine's messenger, and the
    // plug-in is given the state and both streams, so these come first.
    SystemState m_system;
    std::ostringstream m_out;
    std::ostringstream m_err;
    Engine m_engine;
    MethodChannel m_channel{m_engine.messenger(), "capture_veil"};
    CaptureVeilPlugin m_plugin{std::make_unique<FakePlatform>(m_system), m_out, m_err};
};

MethodResponse success(const char *text)
{
    return EncodableValue(text);
}

MethodResponse error(const char *code, const char *message, EncodableValue details = EncodableValue())
{
    return MethodError{code, std::string(message), std::move(details)};
}

} // namespace

TEST_F(CaptureVeilChannel, EnableSecureFlagAnswersEveryOutcome)
{
    struct Case {
        const char *name;
        EncodableValue arguments;
        bool hasWindow;
        bool affinitySucceeds;
        MethodResponse expected;
        std::vector<uint32_t> affinities;
        // The wanted state, not the achieved one: it is true after a refused enable and after an
        // enable without a window.
        bool secureAfter;
    };
    const std::vector<Case> cases = {
        {"list instead of a map",
         EncodableValue(EncodableList{EncodableValue(true)}),
         true,
         true,
         error("BAD_ARGUMENTS", "Expected map arguments"),
         {},
         false},
        {"no arguments", EncodableValue(), true, true, error("BAD_ARGUMENTS", "Expected map arguments"), {}, false},
        {"key missing",
         EncodableValue(EncodableMap{{EncodableValue("enabled"), EncodableValue(true)}}),
         true,
         true,
         error("BAD_ARGUMENTS", "Missing 'enable' key in map arguments"),
         {},
         false},
        {"number instead of a bool",
         enableArguments(EncodableValue(int32_t(1))),
         true,
         true,
         error("BAD_ARGUMENTS", "Expected a boolean 'enable' argument."),
         {},
         false},
        {"text instead of a bool",
         enableArguments(EncodableValue("yes")),
         true,
         true,
         error("BAD_ARGUMENTS", "Expected a boolean 'enable' argument."),
         {},
         false},
        {"enable, protection applied",
         enableArguments(EncodableValue(true)),
         true,
         true,
         success("Screen capture protection enabled"),
         {0x11},
         true},
        {"enable, system refuses",
         enableArguments(EncodableValue(true)),
         true,
         false,
         error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection", EncodableValue(int32_t(5))),
         {0x11},
         true},
        {"disable, protection removed",
         enableArguments(EncodableValue(false)),
         true,
         true,
         success("Screen capture protection disabled"),
         {0x00},
         false},
        {"disable, system refuses",
         enableArguments(EncodableValue(false)),
         true,
         false,
         error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to remove screen capture protection", EncodableValue(int32_t(5))),
         {0x00},
         false},
        {"enable without a foreground window",
         enableArguments(EncodableValue(true)),
         false,
         true,
         error("NO_WINDOW", "Failed to get the window handle"),
         {},
         true},
    };
    for (const Case &c : cases) {
        m_system.hasForegroundWindow = c.hasWindow;
        m_system.affinitySucceeds = c.affinitySucceeds;
        m_system.affinities.clear();
        // Each row starts from "not secure": a valid false call resets it.
        m_system.hasForegroundWindow = false;
        // Without a window this call stores false but asks for no affinity, so the list cleared
        // above is still empty when the row begins. Its NO_WINDOW answer is not checked.
        call("enableSecureFlag", enableArguments(EncodableValue(false)));
        m_system.hasForegroundWindow = c.hasWindow;
        ASSERT_FALSE(m_plugin.isSecure()) << c.name;

        EXPECT_EQ(call("enableSecureFlag", c.arguments), c.expected) << c.name;
        EXPECT_EQ(m_system.affinities, c.affinities) << c.name;
        EXPECT_EQ(m_plugin.isSecure(), c.secureAfter) << c.name;
    }
    EXPECT_TRUE(m_out.str().empty());
    EXPECT_TRUE(m_err.str().empty());
}

TEST_F(CaptureVeilChannel, ABadArgumentLeavesTheLastStateInPlace)
{
    // With no window the call fails, yet the flag has been set by then; the later checks depend on
    // that.
    m_system.hasForegroundWindow = false;
    EXPECT_EQ(call("enableSecureFlag", enableArguments(EncodableValue(true))), error("NO_WINDOW", "Failed to get the window handle"));
    EXPECT_EQ(call("enableSecureFlag", enableArguments(EncodableValue(int32_t(1)))),
              error("BAD_ARGUMENTS", "Expected a boolean 'enable' argument."));
    EXPECT_TRUE(m_plugin.isSecure());
    m_system.hasForegroundWindow = true;
    EXPECT_EQ(call("resetSecureFlag"), success("Screen capture protection refreshed"));
    // 0x11 shows that the reset worked from the stored true, not from the refused argument.
    EXPECT_EQ(m_system.affinities, (std::vector<uint32_t>{0x11}));
}

TEST_F(CaptureVeilChannel, ResetSecureFlagReappliesTheLastStateAndAlwaysSucceeds)
{
    struct Case {
        const char *name;
        bool secure;
        bool hasWindow;
        bool affinitySucceeds;
        // 0xff marks a row in which no affinity may be requested; the values expected from the
        // plug-in are 0x00 and 0x11.
        uint32_t affinity;
        const char *out;
        const char *err;
    };
    const std::vector<Case> cases = {
        {"never enabled", false, true, true, 0x00, "Screen capture protection removed during reset.\n", ""},
        {"secure, reapplied", true, true, true, 0x11, "Screen capture protection reapplied during reset.\n", ""},
        {"secure, refused", true, true, false, 0x11, "", "Failed to reapply screen capture protection during reset. Error: 1450\n"},
        {"not secure, refused", false, true, false, 0x00, "", "Failed to remove screen capture protection during reset. Error: 1450\n"},
        {"no foreground window", true, false, true, 0xff, "", "Failed to get the window handle during ResetSecureFlag\n"},
    };
    bool first = true;
    for (const Case &c : cases) {
        // The first row runs on a plug-in that has had no call yet, to check its initial state;
        // later rows set the flag first.
        if (!first) {
            m_system.hasForegroundWindow = false;
            call("enableSecureFlag", enableArguments(EncodableValue(c.secure)));
        }
        first = false;
        ASSERT_EQ(m_plugin.isSecure(), c.secure) << c.name;
        m_system.hasForegroundWindow = c.hasWindow;
        m_system.affinitySucceeds = c.affinitySucceeds;
        // Differs from the default 5, so the number in the expected text must come from lastError.
        m_system.error = 1450;
        // Cleared after the priming call, so what is compared below stems from the reset alone.
        m_system.affinities.clear();
        m_out.str("");
        m_err.str("");
        // The answer is the same when the system refuses or no window exists; failures appear in
        // m_err only.
        EXPECT_EQ(call("resetSecureFlag"), success("Screen capture protection refreshed")) << c.name;
        EXPECT_EQ(m_system.affinities, c.affinity == 0xff ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.affinity}) << c.name;
        EXPECT_EQ(m_out.str(), c.out) << c.name;
        EXPECT_EQ(m_err.str(), c.err) << c.name;
    }
}

TEST_F(CaptureVeilChannel, PlatformVersionNamesTheNewestWindowsPassed)
{
    // The newest threshold passed decides: 1100 still counts as 10+, 603 passes 602 and gives
    // Windows 8, and 600 passes none, which leaves the bare prefix.
    const std::vector<std::pair<unsigned, const char *>> cases = {
        {1000, "Windows 10+"}, {1100, "Windows 10+"}, {603, "Windows 8"}, {602, "Windows 8"}, {601, "Windows 7"}, {600, "Windows "},
    };
    for (const auto &[version, expected] : cases) {
        m_system.version = version;
        EXPECT_EQ(call("getPlatformVersion"), success(expected)) << version;
    }
}

TEST_F(CaptureVeilChannel, OtherMethodsAreNotImplemented)
{
    // Names must match exactly, letter case included; the argument is valid, so the name alone
    // causes the refusal.
    for (const char *method : {"enableSecure", "EnableSecureFlag", "", "setScreenshotEnabled"})
        EXPECT_EQ(call(method, enableArguments(EncodableValue(true))), MethodResponse(NotImplemented{})) << method;
    EXPECT_TRUE(m_system.affinities.empty());
}

// The library itself, through its export, with this system's layer: Linux cannot keep a window
// out of captures, so protecting fails while leaving capture allowed succeeds.
TEST(CaptureVeilLibrary, RegistersItsChannelAndAnswersWithTheLinuxLayer)
{
    const char *display = std::getenv("DISPLAY");
    // Copied, because setenv and unsetenv can invalidate the pointer getenv returned.
    const std::string savedDisplay = display ? display : "";
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string savedWayland = wayland ? wayland : "";
    Engine engine;
    CaptureVeilPluginRegisterWithRegistrar(engine.registrarForPlugin("CaptureVeilPlugin"));
    ASSERT_TRUE(engine.hasHandler("capture_veil"));
    const auto call = [&](const std::string &method, const EncodableValue &arguments) {
        // An unanswered call would leave NotImplemented here and look like a real answer, so the
        // replies are counted too.
        MethodResponse response = NotImplemented{};
        int answers = 0;
        engine.send("capture_veil", standard_method_codec::encodeMethodCall(MethodCall{method, arguments}), [&](Bytes reply) {
            ++answers;
            response = std::get<MethodResponse>(standard_method_codec::decodeResponse(reply.data(), reply.size()));
        });
        EXPECT_EQ(answers, 1);
        return response;
    };

    // With DISPLAY set the layer reports a window, and the call gets as far as the affinity step.
    // The other variable is removed so that unsetting DISPLAY below leaves neither. The checks
    // from here on do not abort the test when they fail, so the restoring lines at the end are
    // still reached.
    setenv("DISPLAY", ":99", 1);
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(call("enableSecureFlag", enableArguments(EncodableValue(true))),
              error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection", EncodableValue(int32_t(ENOTSUP))));
    EXPECT_EQ(call("enableSecureFlag", enableArguments(EncodableValue(false))), success("Screen capture protection disabled"));
    EXPECT_EQ(call("resetSecureFlag", EncodableValue()), success("Screen capture protection refreshed"));
    // This layer passes none of the Windows version checks.
    EXPECT_EQ(call("getPlatformVersion", EncodableValue()), success("Windows "));
    unsetenv("DISPLAY");
    EXPECT_EQ(call("enableSecureFlag", enableArguments(EncodableValue(true))), error("NO_WINDOW", "Failed to get the window handle"));
    EXPECT_EQ(call("other", EncodableValue()), MethodResponse(NotImplemented{}));

    // A variable that was missing at the start stays unset.
    if (!savedDisplay.empty())
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    if (!savedWayland.empty())
        setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
}
