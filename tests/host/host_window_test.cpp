/*
 * Runs a HostWindow against a small recording application, from creation to closing.
 * CreateHostWindow() calls the entry with the arguments, the entry presents a Qt Quick window, and
 * the host adopts it and keeps it transparent until a frame has been drawn. Meanwhile the host's
 * engine serves the method channels, and closing takes the engine and the window handle away
 * again. Showing and some reports arrive through events, so tests process events before they check
 * them. The entry keeps a pointer to the recording application, which is therefore declared before
 * the host and destroyed after it.
 */
#include "backend/platform/host_view.h"
#include "backend/platform/method_channel.h"
#include "entry_arguments.h"
#include "host_window.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <memory>

using tolvic::host::HostWindow;

namespace {

// An application entry that records its arguments and presents a small Qt Quick window, as the
// application's root view does.
struct RecordingApplication {
    // One inner list for each time the entry was called.
    std::vector<std::vector<std::string>> calls;
    // The application owns the window; the host only hands out a pointer to it.
    std::unique_ptr<QQuickWindow> window;
    bool fail = false;

    HostWindow::Entry entry()
    {
        // The body never awaits anything, so it runs to its end as soon as it is called, and the
        // window is presented before the task is returned.
        return [this](std::vector<std::string> arguments) -> QCoro::Task<> {
            calls.push_back(arguments);
            // The call is recorded before the failure. The exception is thrown inside a coroutine,
            // so it travels in the returned task.
            if (fail)
                throw std::runtime_error("the configuration asset is missing");
            window = std::make_unique<QQuickWindow>();
            window->setColor(Qt::white);
            tolvic::HostView::present(window.get());
            co_return;
        };
    }
};

// Processes events until the condition holds or the limit is reached. Callers assert the result,
// so a window that never appears ends the test there.
bool waitFor(const std::function<bool()> &condition)
{
    return tolvic::test::processEventsUntil(condition, 60000);
}

} // namespace

TEST(HostWindow, PassesTheCommandLineToTheEntryAsUtf8)
{
    // There is no closing null pointer, so the count of 5 passed below is what bounds the reading.
    const char *argv[] = {"TolvicDesktop", "Grüße", "東京 😀", "web_view_title_bar", "7"};
    RecordingApplication application;
    HostWindow host(tolvic::host::collectEntryArguments(5, argv), application.entry());
    ASSERT_TRUE(host.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720)));
    ASSERT_EQ(application.calls.size(), 1u);
    EXPECT_EQ(application.calls[0], (std::vector<std::string>{"Grüße", "東京 😀", "web_view_title_bar", "7"}));
    // The bytes are UTF-8 as such, not the locale's or Latin-1.
    EXPECT_EQ(application.calls[0][0], std::string("Gr\xc3\xbc\xc3\x9f"
                                                   "e"));
    EXPECT_EQ(QString::fromUtf8(application.calls[0][1].c_str()), QStringLiteral("東京 😀"));
}

TEST(HostWindow, ShowsTheApplicationsWindowOnlyAfterItsFirstFrame)
{
    RecordingApplication application;
    HostWindow host({}, application.entry());
    int shownSignals = 0;
    // Connected before creation, so that no signal can be missed.
    QObject::connect(&host, &HostWindow::windowShown, [&] { ++shownSignals; });
    ASSERT_TRUE(host.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720)));

    QWindow *window = host.windowHandle();
    ASSERT_EQ(window, application.window.get());
    EXPECT_EQ(window->title(), QStringLiteral("TolvicDesktop"));
    EXPECT_EQ(window->geometry(), QRect(10, 10, 1280, 720));
    // The window already has its title and place here, but it stays fully transparent until
    // something has been drawn.
    EXPECT_FALSE(host.isShown());
    EXPECT_EQ(window->opacity(), 0.0);

    int framesBeforeShown = 0;
    QObject::connect(application.window.get(), &QQuickWindow::frameSwapped, [&] {
        // Counts only frames swapped while the host still reports itself hidden; at least one
        // proves that the frame came before the showing.
        if (!host.isShown())
            ++framesBeforeShown;
    });
    ASSERT_TRUE(waitFor([&] { return host.isShown(); }));
    EXPECT_GE(framesBeforeShown, 1);
    EXPECT_EQ(window->opacity(), 1.0);
    EXPECT_TRUE(window->isVisible());
    // Gives a second windowShown signal the chance to arrive before the count is checked.
    tolvic::test::drainEvents();
    EXPECT_EQ(shownSignals, 1);
}

TEST(HostWindow, RegistersThePluginsAndAnswersTheUtilsChannelForTheApplication)
{
    const char *display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    // The Linux affinity needs a display name to report a window; without one the forbidding call
    // could end in NO_WINDOW instead of the refusal expected below.
    setenv("DISPLAY", ":0", 1);
    RecordingApplication application;
    HostWindow host({}, application.entry());
    ASSERT_TRUE(host.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720)));
    ASSERT_NE(host.engine(), nullptr);
    EXPECT_TRUE(host.engine()->hasHandler("capture_veil"));
    // The messenger is shared by all MethodChannel objects, so the channel made below by name
    // alone reaches this host's engine.
    EXPECT_EQ(tolvic::MethodChannel::messenger(), host.engine()->messenger());

    const tolvic::MethodChannel utils(QStringLiteral("com.mirrowend.tolvicdesktopapp/utils"));
    const QVariantMap allow{{QStringLiteral("enabled"), true}};
    const QVariantMap forbid{{QStringLiteral("enabled"), false}};
    EXPECT_EQ(tolvic::test::runSync(utils.invokeMethod(QStringLiteral("setScreenshotEnabled"), allow)),
              QVariant(QStringLiteral("Screen capture protection disabled")));
    try {
        tolvic::test::runSync(utils.invokeMethod(QStringLiteral("setScreenshotEnabled"), forbid));
        // Reached only if the call did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE() << "protection cannot be applied on Linux";
    } catch (const tolvic::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("SET_WINDOW_DISPLAY_AFFINITY_FAILED"));
        EXPECT_EQ(e.message(), QStringLiteral("Failed to apply screen capture protection"));
        EXPECT_EQ(e.details(), QVariant(ENOTSUP));
    }
    host.CloseHostWindow();
    // Closing must also clear the shared messenger, or later channel calls would go to an engine
    // that is gone.
    EXPECT_EQ(tolvic::MethodChannel::messenger(), nullptr);
    EXPECT_EQ(host.engine(), nullptr);
    // An unset variable was saved as an empty text, so empty means unset again.
    if (saved.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", saved.c_str(), 1);
}

TEST(HostWindow, ClosingTheWindowEndsTheLoopWithStatusZeroOnlyWhenAsked)
{
    for (const bool quitOnClose : {false, true}) {
        RecordingApplication application;
        HostWindow host({}, application.entry());
        ASSERT_TRUE(host.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720)));
        host.SetExitOnClose(quitOnClose);
        ASSERT_TRUE(waitFor([&] { return host.isShown(); }));

        QEventLoop loop;
        // Runs once the loop has started, so that closing happens inside exec().
        QTimer::singleShot(0, application.window.get(), [&] { application.window->close(); });
        // The timer ends the loop when closing does not, and 42 tells its exit from the status 0
        // of a real quit. Its context is the loop, so a timer still pending dies with it.
        QTimer::singleShot(2000, &loop, [&] { loop.exit(42); });
        EXPECT_EQ(loop.exec(), quitOnClose ? 0 : 42) << quitOnClose;
        // The window and the engine go in both rounds; only the end of the loop depends on the
        // setting.
        EXPECT_FALSE(application.window->isVisible());
        EXPECT_EQ(host.windowHandle(), nullptr);
        EXPECT_EQ(host.engine(), nullptr);
    }
}

TEST(HostWindow, AFailingEntryIsReported)
{
    RecordingApplication application;
    application.fail = true;
    HostWindow host({}, application.entry());
    QString reason;
    QObject::connect(&host, &HostWindow::startFailed, [&](const QString &text) { reason = text; });
    // Creation still answers true although the entry throws; the failure is reported through
    // startFailed with the exception's text.
    ASSERT_TRUE(host.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720)));
    ASSERT_TRUE(waitFor([&] { return !reason.isEmpty(); }));
    EXPECT_EQ(reason, QStringLiteral("the configuration asset is missing"));
    EXPECT_EQ(host.windowHandle(), nullptr);
}

TEST(HostWindow, CountsItselfAmongTheActiveWindows)
{
    // Compared with the count before, not with zero, so the test does not depend on others.
    const int before = tolvic::host::WindowLifecycle::activeWindowCount();
    {
        // Without an entry creation fails, yet the host counts from its construction until its
        // destruction.
        HostWindow host({}, {});
        EXPECT_EQ(tolvic::host::WindowLifecycle::activeWindowCount(), before + 1);
        EXPECT_FALSE(host.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720)));
    }
    EXPECT_EQ(tolvic::host::WindowLifecycle::activeWindowCount(), before);
}
