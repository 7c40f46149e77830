// tolvic_driver: the program with its screens in a real window, driven the way a user drives it.
// It starts as the program does (the host's window, the start-up sequence, the service
// registration, the root view and its routes) with a support directory of its own, then takes
// commands, one per line on standard input, that act only through the window: clicks, keys,
// typing, the mouse wheel and dropped files on items found by their accessible names
// (window_driver.h). It prints what happens and what the window shows as JSON lines on standard
// output; the engine's log (with --log-level) goes to standard error. It never calls a repository.
//
//   tolvic_driver --support-dir DIR [--xvfb] [--timeout MS] [--poc-url URL] [--gateway URL]
//                 [--sync URL] [--ws URL] [--new-ws URL] [--log-level LEVEL] [--app-argument ARG]...
//                 [--skip-face-enrollment] [--camera-video NAME=FILE]...
//
// --xvfb runs the window on an X server of its own (Xvfb, 1920 x 1080), so that several drivers
// run side by side on a machine without a display; without it the window goes where Qt's
// platform says (DISPLAY, QT_QPA_PLATFORM). --timeout is how long an action or a wait waits by
// default (15000 ms). The support directory may also come from TOLVIC_DRIVER_SUPPORT_DIR, the
// other options as for tolvic_peer (client_options.h).
//
// --camera-video makes the program's camera a file camera (the face layer's, so the screens'
// cameras, the face check and enrolment run as with a real one): each video is decoded when the
// program first asks for a camera and plays in a loop, the first one given at the start. The
// command `camera NAME` puts another of them before the lens, in every open camera, from its
// next frame on (answers {"event":"camera","ok":true,"showing":NAME}).
//
// Events besides the commands' answers:
//   {"event":"startup","step":…}       each step of the start
//   {"event":"ready","route":…,"width":…,"height":…}   the window is drawn and takes input
//   {"event":"route","route":…}        the route changed
//   {"event":"openUrl","url":…}        the program asked to open a link or a file
//   {"event":"call","phase":…,"isIncoming":…,"isVideoCall":…,"connectedSeconds":…}
//                                      the call changed (phase "" when there is none): what the
//                                      call window's page reports reaches the program this way
//   {"event":"handedOver"}             another program runs on this support directory; it got
//                                      the arguments and this one ends with 0
//   {"event":"fatal","message":…}      the start failed; the driver ends with 1
//   {"event":"quit"}                   "quit" (or the end of the input) closes the window as a
//                                      user does; the program ends with its own exit status
#include "client_options.h"
#include "command_queue.h"
#include "input_reader.h"
#include "json_lines.h"
#include "window_driver.h"
#include "xvfb_server.h"

#include "backend/assets.h"
#include "backend/brand_config.h"
#include "backend/logger.h"
#include "backend/navigator.h"
#include "backend/secrets/secret_store.h"
#include "backend/face/camera_service.h"
#include "backend/service_registry.h"
#include "host_window.h"
#include "main/face_layer.h"
#include "main/later_start.h"
#include "main/program_steps.h"
#include "ui/call/call_view_model.h"
#include "ui/routes/app_router.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace {

using namespace tolvic;

constexpr int kDefaultTimeoutMs = 15000;
constexpr int kActivationTimeoutMs = 10000;

void emitFatal(const QString &message)
{
    console::emitEvent(QJsonObject{{"event", "fatal"}, {"message", message}});
}

constexpr double kFileCameraFramesPerSecond = 30;

// The file camera of --camera-video: the videos by name, the one showing, and the switch of the
// camera service once the program has asked for it.
struct FileCameraChoice {
    QStringList names;
    QStringList videos;
    int showing = 0;
    std::function<void(int)> show;

    bool isUsed() const { return !videos.isEmpty(); }

    // The program's cameras are the file camera from now on (made at the first lookup).
    void registerAsTheCameras(const std::shared_ptr<FileCameraChoice> &self)
    {
        ServiceRegistry::instance().lazyPut<CameraService>([self] {
            FileCamera camera = loadFileCamera(self->videos, kFileCameraFramesPerSecond);
            self->show = camera.show;
            self->show(self->showing);
            return camera.cameras;
        });
    }
};

// The program's steps with this driver's support directory, key files instead of the desktop
// keyring (drivers run side by side) and every step reported.
class DriverSteps final : public ProgramSteps {
public:
    DriverSteps(console::ClientOptions options, std::shared_ptr<FileCameraChoice> camera, bool faceEnrollmentGate)
        : m_options(std::move(options))
        , m_camera(std::move(camera))
        , m_faceEnrollmentGate(faceEnrollmentGate)
    {
    }

    void onStep(const QString &step) override
    {
        // The step after the services' registration: the file camera replaces the platform's.
        if (step == QLatin1String("LocalNotificationService.init") && m_camera->isUsed())
            m_camera->registerAsTheCameras(m_camera);
        console::emitEvent(QJsonObject{{"event", "startup"}, {"step", step}});
    }
    void silenceLogger() override { Logger::setLevel(m_options.logLevel); }
    QString supportDirectory() override
    {
        QDir().mkpath(m_options.supportDir);
        return m_options.supportDir;
    }
    QCoro::Task<std::shared_ptr<SecretStore>> openSecretStore(QString supportDirectory) override
    {
        QCoro::Task<std::shared_ptr<SecretStore>> opening = SecretStore::open(std::move(supportDirectory), SecretStore::Backend::KeyFile);
        std::shared_ptr<SecretStore> store = co_await std::move(opening);
        co_return store;
    }

private:
    bool faceEnrollmentGate() const override { return m_faceEnrollmentGate; }

    console::ClientOptions m_options;
    std::shared_ptr<FileCameraChoice> m_camera;
    bool m_faceEnrollmentGate;
};

void emitHandedOver()
{
    console::emitEvent(QJsonObject{{"event", "handedOver"}});
}

// The application's entry as the host calls it: one running program per support directory, then
// the start-up sequence with the driver's steps.
QCoro::Task<> startProgram(std::vector<std::string> arguments, BrandConfig brand, QString supportDir, std::shared_ptr<DriverSteps> steps)
{
    QStringList list;
    for (const std::string &argument : arguments)
        list.append(QString::fromStdString(argument));
    if (!titleBarArguments(list) && !claimSingleInstance(supportDir, list)) {
        emitHandedOver();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        co_return;
    }
    QCoro::Task<> starting = runStartup(std::move(list), std::move(brand), std::move(steps));
    co_await std::move(starting);
}

QString currentRoute()
{
    const auto navigator = ServiceRegistry::instance().tryFind<Navigator>();
    return navigator ? navigator->currentRoute() : QString();
}

// Reports every change of the call that the registered call view model runs.
class CallReporter final : public QObject {
public:
    void follow()
    {
        const std::shared_ptr<CallViewModel> model = ServiceRegistry::instance().tryFind<CallViewModel>();
        if (!model || model.get() == m_followed)
            return;
        if (m_followed)
            m_followed->disconnect(this);
        m_followed = model.get();
        connect(model.get(), &CallViewModel::stateChanged, this, &CallReporter::report);
        report();
    }

private:
    void report()
    {
        if (!m_followed)
            return;
        const CallState &state = m_followed->state();
        const QJsonObject event{{"event", "call"},
                                {"phase", state.phaseName()},
                                {"isIncoming", state.session && state.session->isIncoming},
                                {"isVideoCall", state.isVideoCall()},
                                {"peerName", state.peerNameText()},
                                {"connectedSeconds", state.connectedDurationSeconds}};
        if (event == m_last)
            return;
        m_last = event;
        console::emitEvent(event);
    }

    QPointer<CallViewModel> m_followed;
    QJsonObject m_last;
};

void emitQuit()
{
    console::emitEvent(QJsonObject{{"event", "quit"}});
}

// Closes the window as a user does; the host then ends the program with its own status.
QCoro::Task<> quit(console::CommandQueue &queue, driver::WindowDriver &windowDriver)
{
    queue.stop();
    emitQuit();
    if (QQuickWindow *window = windowDriver.window())
        window->close();
    else
        QCoreApplication::exit(0);
    co_return;
}

bool hasArgument(int argc, char **argv, const char *wanted)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    }
    return false;
}

void addDriverOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("The program's window, driven like a user"));
    parser.addHelpOption();
    console::addClientOptions(parser);
    parser.addOption(QCommandLineOption(QStringLiteral("xvfb"), QStringLiteral("Run the window on an X server of its own.")));
    parser.addOption(QCommandLineOption(QStringLiteral("timeout"), QStringLiteral("How long actions and waits wait by default (ms)."),
                                        QStringLiteral("ms")));
    parser.addOption(QCommandLineOption(QStringLiteral("skip-face-enrollment"),
                                        QStringLiteral("No face-enrolment gate on the messages screen (flows that are not about faces).")));
    parser.addOption(QCommandLineOption(QStringLiteral("camera-video"),
                                        QStringLiteral("A video the program's camera plays, by a name for the camera command (repeatable; "
                                                       "the first plays at the start)."),
                                        QStringLiteral("name=file")));
}

// The videos of --camera-video; none (after reporting the reason) when one is malformed.
std::optional<std::shared_ptr<FileCameraChoice>> readCameraVideos(const QCommandLineParser &parser)
{
    auto choice = std::make_shared<FileCameraChoice>();
    for (const QString &value : parser.values(QStringLiteral("camera-video"))) {
        const qsizetype equals = value.indexOf(QLatin1Char('='));
        const QString name = value.left(equals);
        const QString file = value.mid(equals + 1);
        if (equals <= 0 || file.isEmpty() || choice->names.contains(name) || !QFileInfo(file).isFile()) {
            emitFatal(QStringLiteral("--camera-video takes name=file with a unique name and an existing file: ") + value);
            return std::nullopt;
        }
        choice->names.append(name);
        choice->videos.append(QFileInfo(file).absoluteFilePath());
    }
    return choice;
}

// `camera NAME`: the named video before the lens.
QCoro::Task<> showCameraVideo(FileCameraChoice &camera, QStringList arguments)
{
    const int index = camera.names.indexOf(arguments.value(0));
    if (index < 0) {
        console::emitEvent(QJsonObject{{"event", "camera"},
                                       {"ok", false},
                                       {"error", QStringLiteral("No camera video is named %1 (--camera-video)").arg(arguments.value(0))}});
        co_return;
    }
    camera.showing = index;
    if (camera.show)
        camera.show(index);
    console::emitEvent(QJsonObject{{"event", "camera"}, {"ok", true}, {"showing", camera.names.at(index)}});
}

} // namespace

int main(int argc, char **argv)
{
    // The help needs no display.
    if (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h")) {
        QCoreApplication help(argc, argv);
        QCommandLineParser parser;
        addDriverOptions(parser);
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    // The X server comes before Qt looks for a display, and goes after Qt has left it.
    driver::XvfbServer xvfb;
    if (hasArgument(argc, argv, "--xvfb")) {
        QString error;
        if (!xvfb.start(1920, 1080, 30000, error)) {
            emitFatal(QStringLiteral("No X server: ") + error);
            return 1;
        }
        qputenv("DISPLAY", xvfb.display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("WAYLAND_DISPLAY");
    }

    // The file dialogs are Qt Quick's own, inside the window, where choose-file answers them as a
    // user does; a desktop's dialog would be a native window that the driver cannot read.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QGuiApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvic"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvic Desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    addDriverOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        emitFatal(parser.errorText());
        return 2;
    }
    const std::optional<std::shared_ptr<FileCameraChoice>> camera = readCameraVideos(parser);
    if (!camera)
        return 2;
    QString error;
    const std::optional<console::ClientOptions> options = console::readClientOptions(parser, "TOLVIC_DRIVER_SUPPORT_DIR", error);
    if (!options) {
        emitFatal(error);
        return 2;
    }
    int timeoutMs = kDefaultTimeoutMs;
    if (parser.isSet(QStringLiteral("timeout"))) {
        bool ok = false;
        timeoutMs = parser.value(QStringLiteral("timeout")).toInt(&ok);
        if (!ok || timeoutMs <= 0) {
            emitFatal(QStringLiteral("--timeout takes milliseconds"));
            return 2;
        }
    }
    Logger::setLevel(options->logLevel);

    console::CommandQueue queue([](const QString &name, std::exception_ptr failure) {
        QString message = QStringLiteral("Unknown error");
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            message = QString::fromUtf8(e.what());
        } catch (...) {
        }
        console::emitEvent(QJsonObject{{"event", name}, {"ok", false}, {"error", message}});
    });
    driver::WindowDriver windowDriver(queue, &console::emitEvent);
    windowDriver.setDefaultTimeout(timeoutMs);
    windowDriver.setRouteSource(&currentRoute);
    windowDriver.captureExternalOpens();
    queue.commands()[QStringLiteral("quit")] = {0, [&queue, &windowDriver](QStringList) { return quit(queue, windowDriver); }};
    queue.commands()[QStringLiteral("camera")] = {
        1, [choice = *camera](QStringList arguments) { return showCameraVideo(*choice, std::move(arguments)); }};

    BrandConfig brand;
    brand.prodEnvJson = console::configurationText(*options);
    brand.stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));
    auto steps = std::make_shared<DriverSteps>(*options, *camera, !parser.isSet(QStringLiteral("skip-face-enrollment")));
    std::vector<std::string> entryArguments;
    for (const QString &argument : options->appArguments)
        entryArguments.push_back(argument.toStdString());
    const QString supportDir = options->supportDir;

    host::HostWindow window(std::move(entryArguments), [brand, supportDir, steps](std::vector<std::string> arguments) {
        return startProgram(std::move(arguments), brand, supportDir, steps);
    });
    QObject::connect(&window, &host::HostWindow::startFailed, &application, [](const QString &reason) {
        emitFatal(reason);
        QCoreApplication::exit(1);
    });

    std::unique_ptr<console::InputReader> input;
    CallReporter calls;
    QObject::connect(&window, &host::HostWindow::windowShown, &application, [&] {
        auto *quick = qobject_cast<QQuickWindow *>(window.windowHandle());
        if (!quick || input)
            return;
        windowDriver.setWindow(quick);
        if (const auto router = std::dynamic_pointer_cast<AppRouter>(ServiceRegistry::instance().tryFind<Navigator>())) {
            QObject::connect(router.get(), &AppRouter::currentRouteChanged, &application, [&calls] {
                console::emitEvent(QJsonObject{{"event", "route"}, {"route", currentRoute()}});
                // A sign-in registers a call view model when none was.
                calls.follow();
            });
        }
        calls.follow();
        // Input goes to the active window: the driver's window takes it as after a user's click.
        quick->requestActivate();
        auto *activation = new QTimer(&application);
        activation->setInterval(20);
        auto waited = std::make_shared<int>(0);
        QObject::connect(activation, &QTimer::timeout, &application, [&, quick, activation, waited] {
            *waited += activation->interval();
            if (QGuiApplication::focusWindow() != quick && *waited < kActivationTimeoutMs)
                return;
            activation->stop();
            activation->deleteLater();
            console::emitEvent(QJsonObject{{"event", "ready"},
                                           {"route", currentRoute()},
                                           {"width", quick->width()},
                                           {"height", quick->height()},
                                           {"active", QGuiApplication::focusWindow() == quick}});
            input = std::make_unique<console::InputReader>([&queue](const QString &line) { queue.enqueue(line); },
                                                           [&queue] { queue.endOfInput(); });
        });
        activation->start();
    });

    if (!window.CreateHostWindow(QStringLiteral("TolvicDesktop"), QPoint(10, 10), QSize(1280, 720))) {
        emitFatal(QStringLiteral("The host window could not be made"));
        return 1;
    }
    window.SetExitOnClose(true);
    const int code = QGuiApplication::exec();
    input.reset();
    return code;
}
