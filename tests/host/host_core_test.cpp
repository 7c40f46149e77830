/*
 * Checks host logic without opening a real window: argument text, scaling, the title bar choice,
 * the window count and two method channels. Conversions and counts are called directly, while each
 * channel test encodes a method call, sends it through an Engine and decodes the bytes that come
 * back. Behind the utils channel sits a CaptureAffinity, either a fake that records its calls or
 * the Linux one, so a request can be followed from its arguments to the platform call and the
 * answer. The window count, the class registration and the environment variables are shared by the
 * whole process, so the tests touching them depend on their starting state.
 */
#include "capture_affinity_linux.h"
#include "entry_arguments.h"
#include "plugin_registrant.h"
#include "utils_channel.h"
#include "window_lifecycle.h"
#include "window_metrics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

using namespace tolvic::host;
using namespace tolvic::engine;

// Broken UTF-16 empties the whole result instead of keeping the readable part: "a" followed by a
// lone low surrogate gives "" and not "a".
TEST(EntryArguments, Utf16BecomesUtf8AndBrokenTextBecomesEmpty)
{
    // U+07FF is the last code point that takes two UTF-8 bytes, U+0800 the first that takes three
    // and U+FFFF the last, so that row pins the borders between lengths. The row above it needs
    // surrogate pairs in UTF-16 and four bytes in UTF-8. The last three rows hold a high surrogate
    // at the end, a low one without its high, and a high one followed by a plain letter.
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {u"", ""},
        {u"web_view_title_bar", "web_view_title_bar"},
        {u"Grüße", "Grüße"},
        {u"東京", "東京"},
        {u"😀 and 𝄞", "😀 and 𝄞"},
        {u"\u07ff\u0800\uffff", "\u07ff\u0800\uffff"},
        {std::u16string(1, char16_t(0xd83d)), ""},
        {u"a" + std::u16string(1, char16_t(0xde00)), ""},
        {std::u16string(1, char16_t(0xd83d)) + u"x", ""},
    };
    for (const auto &[utf16, utf8] : cases)
        EXPECT_EQ(utf16ToUtf8(utf16), utf8) << utf8;
}

TEST(EntryArguments, PassesEverythingAfterTheProgramNameAsUtf8)
{
    // An argument that is not valid UTF-8 turns into an empty string but keeps its place, so seven
    // entries still give six arguments and later ones do not move up.
    const char *argv[] = {"/opt/TolvicDesktop", "plain", "Grüße", "東京 😀", "", "\xff\xfe broken", "web_view_title_bar", nullptr};
    EXPECT_EQ(collectEntryArguments(7, argv), (std::vector<std::string>{"plain", "Grüße", "東京 😀", "", "", "web_view_title_bar"}));
    EXPECT_TRUE(collectEntryArguments(1, argv).empty());
    // With a count of zero there is not even a program name to skip, and the result must still be
    // empty.
    EXPECT_TRUE(collectEntryArguments(0, argv).empty());
}

TEST(WindowMetrics, TheMainWindowScalesWithTheMonitorDpi)
{
    struct Case {
        double dpi;
        WindowRect expected;
    };
    // Position and size are both multiplied by dpi / 96 and then cut: at 120 dpi the position 10
    // gives 12.5 and so 12, at 168 dpi 17.5 and so 17.
    const std::vector<Case> cases = {
        {96, {10, 10, 1280, 720}},
        {120, {12, 12, 1600, 900}},
        {144, {15, 15, 1920, 1080}},
        {168, {17, 17, 2240, 1260}},
        {192, {20, 20, 2560, 1440}},
        // Truncated towards zero: 1280 × 97 / 96 = 1293.3.
        {97, {10, 10, 1293, 727}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(scaleToDpi(kMainWindowLogical, c.dpi), c.expected) << c.dpi;
}

TEST(WindowMetrics, TitleBarIsDarkExactlyWhenAppsUseTheDarkMode)
{
    // A missing value gives no decision at all, which callers can tell apart from "light". Only 0
    // means dark; 2 is treated like 1.
    EXPECT_EQ(darkTitleBarFor(std::nullopt), std::nullopt);
    EXPECT_EQ(darkTitleBarFor(0u), true);
    EXPECT_EQ(darkTitleBarFor(1u), false);
    EXPECT_EQ(darkTitleBarFor(2u), false);
}

TEST(WindowLifecycle, CountsWindowsAndKeepsTheClassWhileOneLives)
{
    // The absolute counts below hold only from a zero start, so a lifecycle or class left over
    // from an earlier test stops this one here.
    ASSERT_EQ(WindowLifecycle::activeWindowCount(), 0);
    ASSERT_FALSE(WindowLifecycle::windowClassRegistered());
    {
        WindowLifecycle first;
        EXPECT_FALSE(first.quitOnClose());
        first.setQuitOnClose(true);
        EXPECT_TRUE(first.quitOnClose());
        EXPECT_TRUE(WindowLifecycle::registerClassNow());
        // The answer tells whether this call changed the registration, so a repeat gives false.
        EXPECT_FALSE(WindowLifecycle::registerClassNow());
        {
            WindowLifecycle second;
            EXPECT_EQ(WindowLifecycle::activeWindowCount(), 2);
            second.release();
            // Releasing the same object twice must count once: the total goes from 2 to 1, not to
            // 0.
            second.release();
            EXPECT_EQ(WindowLifecycle::activeWindowCount(), 1);
            // The first window is still counted, so the class must stay registered.
            EXPECT_FALSE(WindowLifecycle::unregisterClassNow());
        }
        // The destructor of the second object has run by now, and after an explicit release it
        // must not lower the count again.
        EXPECT_EQ(WindowLifecycle::activeWindowCount(), 1);
        // This takes the count to 0, which is what lets the class go on the next line.
        first.release();
        EXPECT_TRUE(WindowLifecycle::unregisterClassNow());
        EXPECT_FALSE(WindowLifecycle::unregisterClassNow());
    }
    EXPECT_EQ(WindowLifecycle::activeWindowCount(), 0);
    // Unregistering is not final: a window opened later can register the class again.
    EXPECT_TRUE(WindowLifecycle::registerClassNow());
    EXPECT_TRUE(WindowLifecycle::unregisterClassNow());
}

namespace {

// Stands in for the window system, so that a missing window and a refused call can be chosen per
// case.
class FakeAffinity final : public CaptureAffinity {
public:
    bool hasWindow = true;
    bool succeeds = true;
    // Values in call order, recorded even when the call is then refused; an empty list proves the
    // channel gave up before reaching the platform.
    std::vector<uint32_t> applied;

    WindowHandle foregroundWindow() override { return hasWindow ? &m_window : nullptr; }
    bool setDisplayAffinity(WindowHandle window, uint32_t affinity) override
    {
        // The handle must be the one foregroundWindow() gave out, passed on unchanged.
        EXPECT_EQ(window, &m_window);
        applied.push_back(affinity);
        return succeeds;
    }
    // A fixed number that must turn up again as the details of the error answer.
    uint32_t lastError() override { return 1400; }

private:
    int m_window = 0;
};

// Sends one call and returns its decoded answer. The answer must have arrived by the time send()
// returns, because nothing here waits for it.
MethodResponse callUtils(Engine &engine, const std::string &method, const EncodableValue &arguments)
{
    std::vector<Bytes> answers;
    engine.send(kUtilsChannelName, standard_method_codec::encodeMethodCall(MethodCall{method, arguments}),
                [&](Bytes reply) { answers.push_back(std::move(reply)); });
    EXPECT_EQ(answers.size(), 1u) << method;
    // The expectation above has already failed the test; returning here keeps answers[0] from
    // being read out of an empty list.
    if (answers.size() != 1)
        return NotImplemented{};
    return std::get<MethodResponse>(standard_method_codec::decodeResponse(answers[0].data(), answers[0].size()));
}

// Takes any encodable value and not just a bool, so a case can also pass "yes".
EncodableValue enabledArguments(EncodableValue enabled)
{
    return EncodableValue(EncodableMap{{EncodableValue("enabled"), std::move(enabled)}});
}

MethodResponse failure(const char *code, const char *message, EncodableValue details = EncodableValue())
{
    return MethodError{code, std::string(message), std::move(details)};
}

} // namespace

TEST(UtilsChannel, AnswersEveryOutcomeOnce)
{
    // The last field lists the affinity values that must have reached the platform, in order.
    struct Case {
        const char *name;
        std::string method;
        EncodableValue arguments;
        bool hasWindow;
        bool succeeds;
        MethodResponse expected;
        std::vector<uint32_t> applied;
    };
    // The argument says whether screenshots are allowed, so it runs opposite to protection: true
    // applies 0x00 and false applies 0x11. The first five cases end before the platform call and
    // expect no value; the refused ones expect the value and the error together.
    const std::vector<Case> cases = {
        {"other method", "setScreenshot", enabledArguments(EncodableValue(true)), true, true, NotImplemented{}, {}},
        {"list instead of a map",
         "setScreenshotEnabled",
         EncodableValue(EncodableList{EncodableValue(false)}),
         true,
         true,
         failure("BAD_ARGUMENTS", "Expected map arguments"),
         {}},
        {"key missing",
         "setScreenshotEnabled",
         EncodableValue(EncodableMap{{EncodableValue("enable"), EncodableValue(true)}}),
         true,
         true,
         failure("BAD_ARGUMENTS", "Missing 'enabled' key in map arguments"),
         {}},
        {"\"yes\" instead of a bool",
         "setScreenshotEnabled",
         enabledArguments(EncodableValue("yes")),
         true,
         true,
         failure("BAD_ARGUMENTS", "Expected a boolean 'enabled' argument."),
         {}},
        {"no foreground window",
         "setScreenshotEnabled",
         enabledArguments(EncodableValue(false)),
         false,
         true,
         failure("NO_WINDOW", "Failed to get the window handle"),
         {}},
        {"capture allowed",
         "setScreenshotEnabled",
         enabledArguments(EncodableValue(true)),
         true,
         true,
         EncodableValue("Screen capture protection disabled"),
         {0x00}},
        {"capture allowed, refused",
         "setScreenshotEnabled",
         enabledArguments(EncodableValue(true)),
         true,
         false,
         failure("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to remove screen capture protection", EncodableValue(int32_t(1400))),
         {0x00}},
        {"capture forbidden",
         "setScreenshotEnabled",
         enabledArguments(EncodableValue(false)),
         true,
         true,
         EncodableValue("Screen capture protection enabled"),
         {0x11}},
        {"capture forbidden, refused",
         "setScreenshotEnabled",
         enabledArguments(EncodableValue(false)),
         true,
         false,
         failure("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection", EncodableValue(int32_t(1400))),
         {0x11}},
    };
    for (const Case &c : cases) {
        // A new engine and fake for each case keep recorded values and answer counts from leaking
        // into the next.
        Engine engine;
        auto affinity = std::make_shared<FakeAffinity>();
        affinity->hasWindow = c.hasWindow;
        affinity->succeeds = c.succeeds;
        auto channel = installUtilsChannel(engine.messenger(), affinity);
        EXPECT_EQ(callUtils(engine, c.method, c.arguments), c.expected) << c.name;
        EXPECT_EQ(affinity->applied, c.applied) << c.name;
        EXPECT_EQ(engine.repeatedAnswers(), 0u);
    }
}

TEST(UtilsChannel, OnLinuxProtectionIsRefusedAndLoggedOnce)
{
    const char *display = std::getenv("DISPLAY");
    // The text is copied because setenv() may invalidate the pointer that getenv() returned.
    const std::string saved = display ? display : "";
    // With a display named, the Linux affinity reports a window, so the calls get past NO_WINDOW
    // and reach the refusal.
    setenv("DISPLAY", ":7", 1);
    Engine engine;
    std::ostringstream log;
    auto channel = installUtilsChannel(engine.messenger(), std::make_shared<LinuxCaptureAffinity>(log));
    const MethodResponse refused =
        failure("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection", EncodableValue(int32_t(ENOTSUP)));
    EXPECT_EQ(callUtils(engine, "setScreenshotEnabled", enabledArguments(EncodableValue(false))), refused);
    EXPECT_EQ(callUtils(engine, "setScreenshotEnabled", enabledArguments(EncodableValue(false))), refused);
    // Removing protection succeeds even here; only applying it is refused.
    EXPECT_EQ(callUtils(engine, "setScreenshotEnabled", enabledArguments(EncodableValue(true))),
              MethodResponse(EncodableValue("Screen capture protection disabled")));
    const std::string written = log.str();
    EXPECT_NE(written.find("Screen capture protection is not available"), std::string::npos);
    // The first line break must be the last character, so two refusals left one line. An empty log
    // would pass this as well, since 0 - 1 equals npos, which is why the text is looked for first.
    EXPECT_EQ(written.find('\n'), written.size() - 1) << "logged more than once: " << written;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // With neither variable set the same call stops earlier, at the window lookup.
    EXPECT_EQ(callUtils(engine, "setScreenshotEnabled", enabledArguments(EncodableValue(false))),
              failure("NO_WINDOW", "Failed to get the window handle"));
    if (!saved.empty())
        setenv("DISPLAY", saved.c_str(), 1);
}

TEST(PluginRegistrant, CaptureVeilIsTheThirteenthKindAndTheOnlyLibrary)
{
    const auto &kinds = nativePluginKinds();
    // Only a kind with a registration function counts as a library; the others leave it null.
    int libraries = 0;
    for (const NativePluginKind &kind : kinds)
        libraries += kind.registerWithRegistrar ? 1 : 0;
    EXPECT_EQ(libraries, 1);
    // Index 12 is the thirteenth entry, so inserting or reordering kinds before it breaks this
    // check.
    EXPECT_STREQ(kinds[12].kind, "capture protection");
    EXPECT_STREQ(kinds[12].registrationName, "CaptureVeilPlugin");

    Engine engine;
    RegisterNativePlugins(engine);
    // Without a handler the call below would test nothing, so the test stops here.
    ASSERT_TRUE(engine.hasHandler("capture_veil"));
    std::vector<Bytes> answers;
    engine.send("capture_veil", standard_method_codec::encodeMethodCall(MethodCall{"resetSecureFlag", EncodableValue()}),
                [&](Bytes reply) { answers.push_back(std::move(reply)); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(std::get<MethodResponse>(standard_method_codec::decodeResponse(answers[0].data(), answers[0].size())),
              MethodResponse(EncodableValue("Screen capture protection refreshed")));
}
