// tolvic_peer: a headless client of the local API server for tests and local runs. It starts the
// engine as the application does (configuration, boxes, preferences, the native library, the
// repositories in the service registry) and is then driven by commands, one per line on standard
// input or one given as arguments, printing events as JSON lines on standard output. Logs go to
// standard error.
//
//   tolvic_peer --support-dir DIR [--poc-url URL] [--gateway URL] [--sync URL] [--ws URL]
//               [--new-ws URL] [--log-level LEVEL] [--manual-clock]
//               [--app-start [--app-argument ARG]...] [COMMAND ARGUMENTS...]
//
// With --app-start the peer starts the way the program does (its start-up sequence and service
// registration, one running instance per support directory, desktop notifications on the session
// bus), with the screens left out: each step of the start is reported as {"event":"startup",
// "step":…}, the root view as {"event":"rootView","route":…}. --app-argument gives the program's
// entry arguments, one per option. A start that fails ends the peer with exit code 1 and the
// reason on standard error; a start handed to a running peer reports {"event":"handedOver"} and
// ends with 0, one the running peer did not take reports {"event":"handOverFailed","error":…}
// and ends with 1.
//
// Commands: sign-in, sign-out, quit (peer.h), the message commands (peer_messages.h), the
// conversation commands (peer_conversations.h) and the call commands (peer_calls.h).
// Each option may come from the environment instead: TOLVIC_PEER_SUPPORT_DIR, TOLVIC_POC_URL,
// TOLVIC_GATEWAY_URL, TOLVIC_SYNC_URL, TOLVIC_WS_URL, TOLVIC_NEW_WS_URL, TOLVIC_LOG_LEVEL.
// An empty --poc-url turns tenant resolution off; the other addresses are then used as given.

#include "peer.h"
#include "peer_calls.h"
#include "peer_conversations.h"
#include "peer_messages.h"

#include "client_options.h"
#include "input_reader.h"

#include "backend/app_config.h"
#include "backend/assets.h"
#include "backend/async/detached.h"
#include "backend/box/box_store.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/logger.h"
#include "backend/native/native_bridge.h"
#include "backend/prefs.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/async/clock.h"
#include "backend/platform/heap_settings.h"
#include "backend/platform/qt_connectivity_monitor.h"
#include "backend/platform/single_instance.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/session/session_controller.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"
#include "main/later_start.h"
#include "main/startup.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>

#include <map>
#include <optional>

namespace {

using namespace tolvic;

struct PeerOptions {
    console::ClientOptions client;
    // The peer's clock stands still until the "advance" command moves it.
    bool manualClock = false;
    // Start as the program does, with the entry arguments of `client`.
    bool appStart = false;
    QStringList command;
};

// Parses the command line; answers none (with the reason in `error`) when it does not fit.
std::optional<PeerOptions> parseOptions(const QCoreApplication &app, QString &error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Headless client of the local API server"));
    parser.addHelpOption();
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    console::addClientOptions(parser);
    parser.addOption(
        QCommandLineOption(QStringLiteral("manual-clock"),
                           QStringLiteral("Run on a clock that moves only with the advance command (also TOLVIC_PEER_MANUAL_CLOCK=1).")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("app-start"), QStringLiteral("Start as the program does, with the screens left out.")));
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("A first command to run, with its arguments."));
    if (!parser.parse(app.arguments())) {
        error = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        std::exit(0);
    }

    std::optional<console::ClientOptions> client = console::readClientOptions(parser, "TOLVIC_PEER_SUPPORT_DIR", error);
    if (!client)
        return std::nullopt;
    PeerOptions options;
    options.client = std::move(*client);
    options.manualClock =
        parser.isSet(QStringLiteral("manual-clock")) || qEnvironmentVariable("TOLVIC_PEER_MANUAL_CLOCK") == QLatin1String("1");
    options.appStart = parser.isSet(QStringLiteral("app-start"));
    options.command = parser.positionalArguments();
    return options;
}

std::shared_ptr<AppConfig> configure(const PeerOptions &options)
{
    const nlohmann::ordered_json env = nlohmann::ordered_json::parse(console::configurationText(options.client).toStdString());
    return std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env)));
}

// Built outside the coroutine: GCC refuses braced lists inside them.
void emitRootView(AppRoute route)
{
    peer::emitEvent(QJsonObject{{"event", "rootView"}, {"route", routeName(route)}});
}

// The program's start with the screens left out: the peer's support directory and key files, its
// log level, and the navigation played by the peer.
class PeerStartupSteps final : public StartupSteps {
public:
    PeerStartupSteps(const PeerOptions &options, Clock &clock, std::shared_ptr<peer::PeerNavigator> navigator)
        : StartupSteps(clock)
        , m_options(options)
        , m_navigator(std::move(navigator))
    {
    }

    void onStep(const QString &step) override { peer::emitEvent(QJsonObject{{"event", "startup"}, {"step", step}}); }
    void silenceLogger() override { Logger::setLevel(m_options.client.logLevel); }
    QString supportDirectory() override
    {
        QDir().mkpath(m_options.client.supportDir);
        return m_options.client.supportDir;
    }
    QCoro::Task<std::shared_ptr<SecretStore>> openSecretStore(QString supportDirectory) override
    {
        // Key files, not the desktop keyring: several peers run side by side.
        QCoro::Task<std::shared_ptr<SecretStore>> opening = SecretStore::open(std::move(supportDirectory), SecretStore::Backend::KeyFile);
        std::shared_ptr<SecretStore> store = co_await std::move(opening);
        co_return store;
    }
    void runTitleBar(TitleBarArguments arguments) override
    {
        peer::emitEvent(
            QJsonObject{{"event", "titleBar"}, {"windowId", QString::number(arguments.windowId)}, {"topPadding", arguments.topPadding}});
    }
    QCoro::Task<> runRootView(AppRoute initialRoute) override
    {
        ServiceRegistry::instance().put<Navigator>(m_navigator);
        emitRootView(initialRoute);
        if (const auto notifications = ServiceRegistry::instance().tryFind<LocalNotificationService>())
            notifications->processPendingNavigation();
        co_return;
    }

private:
    const PeerOptions &m_options;
    std::shared_ptr<peer::PeerNavigator> m_navigator;
};

// What the application's start-up does before its first screen, as far as the engine needs it.
QCoro::Task<> startEngine(PeerOptions options)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    registry.put<AppConfig>(configure(options), true);
    BoxStore::instance().setHomeDirectory(options.client.supportDir);
    // Key files, not the desktop keyring: several peers run side by side without a session bus.
    QCoro::Task<std::shared_ptr<SecretStore>> opening = SecretStore::open(options.client.supportDir, SecretStore::Backend::KeyFile);
    std::shared_ptr<SecretStore> secrets = co_await std::move(opening);
    registry.put<SecretStore>(std::move(secrets), true);
    QCoro::Task<> prefs = Prefs::init();
    co_await std::move(prefs);
    QCoro::Task<> native = NativeBridge::init();
    co_await std::move(native);
    QCoro::Task<> olm = olmInit();
    co_await std::move(olm);
    QCoro::Task<> vodozemac = vodozemacInit();
    co_await std::move(vodozemac);
}

// Start-up events, built outside the coroutines: GCC refuses braced lists inside them.
void emitFatal(const QString &message)
{
    peer::emitEvent(QJsonObject{{"event", "fatal"}, {"message", message}});
}

void emitReady(bool signedIn)
{
    peer::emitEvent(QJsonObject{{"event", "ready"}, {"signedIn", signedIn}});
}

// Standard input feeds the peer's commands; its end ends the peer once the queued commands ran.
std::unique_ptr<console::InputReader> readCommands(peer::Peer *peer)
{
    return std::make_unique<console::InputReader>([peer](const QString &line) { peer->enqueue(line); }, [peer] { peer->endOfInput(); });
}

// The peer as the program starts: the real start-up sequence, then the same commands.
int runAppStart(const PeerOptions &options)
{
    // A start that is not a title-bar instance is the one running program or hands over.
    try {
        if (!titleBarArguments(options.client.appArguments)
            && !claimSingleInstance(options.client.supportDir, options.client.appArguments)) {
            peer::emitEvent(QJsonObject{{"event", "handedOver"}});
            return 0;
        }
    } catch (const SingleInstanceError &error) {
        peer::emitEvent(QJsonObject{{"event", "handOverFailed"}, {"error", error.text()}});
        return 1;
    }
    std::unique_ptr<ManualClock> manualClock;
    if (options.manualClock)
        manualClock = std::make_unique<ManualClock>(QDateTime::currentDateTimeUtc());
    Clock &clock = manualClock ? static_cast<Clock &>(*manualClock) : Clock::system();
    auto navigator = std::make_shared<peer::PeerNavigator>();
    auto steps = std::make_shared<PeerStartupSteps>(options, clock, navigator);
    BrandConfig brand;
    brand.prodEnvJson = console::configurationText(options.client);
    brand.stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));

    std::unique_ptr<peer::Peer> peer;
    std::unique_ptr<peer::PeerMessages> messages;
    std::unique_ptr<peer::PeerCalls> calls;
    std::unique_ptr<console::InputReader> input;
    QObject context;
    startDetached(
        &context,
        [&]() -> GuardedTask {
            std::exception_ptr failure;
            try {
                QCoro::Task<> starting = runStartup(options.client.appArguments, brand, steps);
                co_await std::move(starting);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                const QString reason = describeException(failure);
                std::fprintf(stderr, "tolvic_peer: the start ended: %s\n", qPrintable(reason));
                emitFatal(reason);
                // Queued: the start may fail before the event loop runs.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
                co_return;
            }
            if (titleBarArguments(options.client.appArguments)) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
                co_return;
            }
            ServiceRegistry &registry = ServiceRegistry::instance();
            peer = std::make_unique<peer::Peer>(registry.find<AuthRepository>(), registry.find<SessionController>(), navigator);
            messages = std::make_unique<peer::PeerMessages>(*peer, manualClock.get());
            calls = std::make_unique<peer::PeerCalls>(*peer);
            calls->watch();
            QObject::connect(peer.get(), &peer::Peer::finished, QCoreApplication::instance(),
                             [](int code) { QCoreApplication::exit(code); });
            peer->adoptRunningSignIn();
            emitReady(Prefs::isLoggedIn());
            if (!options.command.isEmpty())
                peer->enqueueWords(options.command);
            input = readCommands(peer.get());
        },
        QStringLiteral("Error while starting the peer"));
    const int code = QCoreApplication::exec();
    input.reset();
    Prefs::reset();
    BoxStore::instance().closeAll();
    ServiceRegistry::instance().reset(true);
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    // As the program does.
    tolvic::configureHeapForLongRun();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvic_peer"));

    QString error;
    const std::optional<PeerOptions> options = parseOptions(app, error);
    if (!options) {
        emitFatal(error);
        return 2;
    }
    Logger::setLevel(options->client.logLevel);
    if (options->appStart)
        return runAppStart(*options);

    std::unique_ptr<ManualClock> manualClock;
    if (options->manualClock)
        manualClock = std::make_unique<ManualClock>(QDateTime::currentDateTimeUtc());
    Clock &clock = manualClock ? static_cast<Clock &>(*manualClock) : Clock::system();
    auto sessions = std::make_shared<SessionController>(clock);
    auto auth = std::make_shared<AuthRepositoryImpl>(sessions, clock);
    auto navigator = std::make_shared<peer::PeerNavigator>();
    ServiceRegistry &registry = ServiceRegistry::instance();
    peer::Peer peer(auth, sessions, navigator);
    peer::PeerMessages messages(peer, manualClock.get());
    peer::PeerConversations conversations(peer);
    peer::PeerCalls calls(peer);
    std::unique_ptr<console::InputReader> input;
    QObject::connect(&peer, &peer::Peer::finished, &app, [](int code) { QCoreApplication::exit(code); });

    startDetached(
        &peer,
        [&]() -> GuardedTask {
            std::exception_ptr failure;
            try {
                QCoro::Task<> starting = startEngine(*options);
                co_await std::move(starting);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                emitFatal(describeException(failure));
                QCoreApplication::exit(1);
                co_return;
            }
            auto sync = std::make_shared<SyncRepositoryImpl>(clock);
            registry.put<SyncRepository>(sync);
            registry.put<NetworkListenerRepository>(
                std::make_shared<NetworkListenerRepositoryImpl>(std::make_shared<QtConnectivityMonitor>(), clock));
            registry.put<LocalNotificationService>(std::make_shared<peer::PeerNotifications>());
            registry.put<WsRepository>(std::make_shared<WsRepositoryImpl>(sync));
            registry.put<SessionController>(sessions);
            registry.put<AuthRepository>(auth);
            registry.put<SignOutHandler>(auth);
            registry.put<Navigator>(navigator);
            calls.watch();
            QCoro::Task<> resuming = peer.resumeStoredSignIn();
            co_await std::move(resuming);
            emitReady(Prefs::isLoggedIn());
            if (!options->command.isEmpty())
                peer.enqueueWords(options->command);
            input = readCommands(&peer);
        },
        QStringLiteral("Error while starting the peer"));

    const int code = app.exec();
    input.reset();
    Prefs::reset();
    BoxStore::instance().closeAll();
    registry.reset(true);
    return code;
}
