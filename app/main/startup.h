#pragma once

#include "backend/brand_config.h"
#include "ui/routes/app_route.h"

#include <QFuture>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;
class NotificationPlatform;
class SecretStore;

// The arguments of an instance that serves only a web-view window's title bar:
// "web_view_title_bar", the window id and an optional top padding.
struct TitleBarArguments {
    qint64 windowId = 0;
    int topPadding = 0;
};
std::optional<TitleBarArguments> titleBarArguments(const QStringList &arguments);

// The parts of the start that touch the platform or the screens, one virtual per part, so that a
// headless program or a test can run the same start with the screens left out. `onStep` is
// told the name of every step just before it runs ("NativeBridge.init", "_setupDI", …; the
// steps of a stored sign-in too).
class StartupSteps {
public:
    StartupSteps();
    // `clock` is the clock of the services the start makes; it must outlive them.
    explicit StartupSteps(Clock &clock);
    virtual ~StartupSteps();

    virtual void onStep(const QString &step);

    // A title-bar instance: hands the window id and padding to the web-view window component.
    virtual void runTitleBar(TitleBarArguments arguments);
    // Starts the check of the media playback library (libmpv) and returns at once: loading the
    // library with FFmpeg and the sound libraries takes a good part of a second, so the start goes
    // on meanwhile. Its result is awaited with `mediaLibraryChecked`: before the root view is shown
    // and, at the latest, at the end of the start; a failure ends the start there.
    virtual QCoro::Task<> initializeMediaLibrary();
    // Waits for the check started by `initializeMediaLibrary` (at once when none runs) and fails
    // with "The media library could not start: " and the reason when the library cannot be used.
    QCoro::Task<> mediaLibraryChecked();
    virtual void prepareTemporaryDirectory();
    // Loads tolvic_native from the program's directory; fails when it cannot be loaded.
    virtual QCoro::Task<> initializeNativeBridge();
    virtual void readyWindowManager();
    // Sets the shared logger's level to off.
    virtual void silenceLogger();
    // The application-support directory (made when missing).
    virtual QString supportDirectory();
    virtual QCoro::Task<std::shared_ptr<SecretStore>> openSecretStore(QString supportDirectory);
    // Sends the screen-capture setting to the host; not awaited by the start.
    virtual void sendScreenshotSetting(bool allowScreenshots);
    // The desktop notifications; `launchPayload` is the payload of a notification whose click
    // started this process.
    virtual std::shared_ptr<NotificationPlatform> notificationPlatform(std::optional<QString> launchPayload);
    // Runs the root view with its first route; it shows the view only once `mediaLibraryChecked`
    // has passed (the base awaits the check and does nothing more).
    virtual QCoro::Task<> runRootView(AppRoute initialRoute);

    Clock &clock() const { return *m_clock; }

protected:
    // Starts the check itself (on the event loop's thread) and answers what waits for its result
    // (called on a worker thread; it may block): the reason the media library cannot be used, or
    // none.
    virtual std::function<std::optional<QString>()> startMediaLibraryCheck();

private:
    Clock *m_clock;
    std::optional<QFuture<std::optional<QString>>> m_mediaLibraryCheck;
};

// Registers the process's CallViewModel on `clock` unless one is registered.
void ensureCallViewModel(Clock &clock);

// The start-up sequence: brings every service up in its fixed order, opens the stored user's
// data and loops, and runs the root view through `steps`. A step that fails ends the start
// there (the task fails with it); nothing after it runs. The one exception is the stored
// sign-in: when it cannot be resumed, it is logged and undone, the signed-in ids and tokens are
// forgotten (the e-mail address stays) and the start goes on to the sign-in route.
QCoro::Task<> runStartup(QStringList arguments, BrandConfig brandConfig, std::shared_ptr<StartupSteps> steps);

} // namespace tolvic
