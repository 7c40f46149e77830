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
// Commands: sign-in, sign-out, quit (peer.h), the message commands (peer_messages.h) and the
// conversation commands (peer_conversations.h).
// Each option may come from the environment instead: TOLVIC_PEER_SUPPORT_DIR, TOLVIC_POC_URL,
// TOLVIC_GATEWAY_URL, TOLVIC_SYNC_URL, TOLVIC_WS_URL, TOLVIC_NEW_WS_URL, TOLVIC_LOG_LEVEL.
// An empty --poc-url turns tenant resolution off; the other addresses are then used as given.

#include "peer.h"
#include "peer_conversations.h"
#include "peer_messages.h"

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
#include <QSocketNotifier>

#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

namespace {

using namespace tolvic;

struct PeerOptions {
    QString supportDir;
    // Configuration keys replaced in the application's own configuration.
    std::map<std::string, QString> overrides;
    LogLevel logLevel = LogLevel::off;
    // The peer's clock stands still until the "advance" command moves it.
    bool manualClock = false;
    // Start as the program does, with these entry arguments.
    bool appStart = false;
    QStringList appArguments;
    QStringList command;
};

std::optional<LogLevel> logLevelNamed(const QString &name)
{
    static const std::map<QString, LogLevel> levels{{"trace", LogLevel::trace}, {"debug", LogLevel::debug},
                                                     {"info", LogLevel::info},   {"warning", LogLevel::warning},
                                                     {"error", LogLevel::error}, {"off", LogLevel::off}};
    const auto it = levels.find(name.toLower());
    if (it == levels.end())
        return std::nullopt;
    return it->second;
}

// Parses the command line; answers none (with the reason in `error`) when it does not fit.
std::optional<PeerOptions> parseOptions(const QCoreApplication &app, QString &error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Headless client of the local API server"));
    parser.addHelpOption();
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    struct Setting {
        const char *option;
        const char *environment;
        const char *configKey; // empty: not a configuration key
        const char *help;
    };
    const Setting settings[] = {
        {"support-dir", "TOLVIC_PEER_SUPPORT_DIR", "", "Application-support directory of this peer (required)."},
        {"poc-url", "TOLVIC_POC_URL", "POC_URL", "Tenant-resolution address; empty turns it off."},
        {"gateway", "TOLVIC_GATEWAY_URL", "GATEWAY_URL", "GraphQL address used without tenant resolution."},
        {"sync", "TOLVIC_SYNC_URL", "SYNC_URL", "Sync address used without tenant resolution."},
        {"ws", "TOLVIC_WS_URL", "WS_URL", "GraphQL websocket address used without tenant resolution."},
        {"new-ws", "TOLVIC_NEW_WS_URL", "NEW_WS_URL", "Realtime websocket address used without tenant resolution."},
        {"log-level", "TOLVIC_LOG_LEVEL", "", "trace, debug, info, warning, error or off (the default)."},
    };
    for (const Setting &setting : settings)
        parser.addOption(QCommandLineOption(QString::fromLatin1(setting.option), QString::fromLatin1(setting.help), QStringLiteral("value")));
    parser.addOption(QCommandLineOption(QStringLiteral("manual-clock"),
                                        QStringLiteral("Run on a clock that moves only with the advance command (also TOLVIC_PEER_MANUAL_CLOCK=1).")));
    parser.addOption(QCommandLineOption(QStringLiteral("app-start"), QStringLiteral("Start as the program does, with the screens left out.")));
    parser.addOption(QCommandLineOption(QStringLiteral("app-argument"), QStringLiteral("One entry argument of the program's start."),
                                        QStringLiteral("argument")));
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("A first command to run, with its arguments."));
    if (!parser.parse(app.arguments())) {
        error = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        std::exit(0);
    }

    PeerOptions options;
    for (const Setting &setting : settings) {
        std::optional<QString> value;
        const QString option = QString::fromLatin1(setting.option);
        if (parser.isSet(option))
            value = parser.value(option);
        else if (qEnvironmentVariableIsSet(setting.environment))
            value = qEnvironmentVariable(setting.environment);
        if (!value)
            continue;
        if (option == QLatin1String("support-dir")) {
            options.supportDir = QDir(*value).absolutePath();
        } else if (option == QLatin1String("log-level")) {
            const std::optional<LogLevel> level = logLevelNamed(*value);
            if (!level) {
                error = QStringLiteral("Unknown log level: ") + *value;
                return std::nullopt;
            }
            options.logLevel = *level;
        } else {
            options.overrides[setting.configKey] = *value;
        }
    }
    if (options.supportDir.isEmpty()) {
        error = QStringLiteral("Give the application-support directory (--support-dir or TOLVIC_PEER_SUPPORT_DIR)");
        return std::nullopt;
    }
    options.manualClock = parser.isSet(QStringLiteral("manual-clock")) || qEnvironmentVariable("TOLVIC_PEER_MANUAL_CLOCK") == QLatin1String("1");
    options.appStart = parser.isSet(QStringLiteral("app-start"));
    options.appArguments = parser.values(QStringLiteral("app-argument"));
    options.command = parser.positionalArguments();
    return options;
}

// The application's configuration asset with this peer's addresses.
QString configurationText(const PeerOptions &options)
{
    nlohmann::ordered_json env = nlohmann::ordered_json::parse(loadAssetText(QStringLiteral("env/prod.json")).toStdString());
    for (const auto &[key, value] : options.overrides)
        env[key] = value.toStdString();
    return QString::fromStdString(env.dump());
}

std::shared_ptr<AppConfig> configure(const PeerOptions &options)
{
    const nlohmann::ordered_json env = nlohmann::ordered_json::parse(configurationText(options).toStdString());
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
    void silenceLogger() override { Logger::setLevel(m_options.logLevel); }
    QString supportDirectory() override
    {
        QDir().mkpath(m_options.supportDir);
        return m_options.supportDir;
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
        peer::emitEvent(QJsonObject{{"event", "titleBar"}, {"windowId", QString::number(arguments.windowId)}, {"topPadding", arguments.topPadding}});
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
    BoxStore::instance().setHomeDirectory(options.supportDir);
    // Key files, not the desktop keyring: several peers run side by side without a session bus.
    QCoro::Task<std::shared_ptr<SecretStore>> opening = SecretStore::open(options.supportDir, SecretStore::Backend::KeyFile);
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

// Reads standard input line by line; its end ends the peer once the queued commands ran.
class InputReader : public QObject {
public:
    explicit InputReader(peer::Peer *peer)
        : m_peer(peer)
        , m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readAvailable(); });
    }

private:
    void readAvailable()
    {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (count <= 0) {
            m_notifier.setEnabled(false);
            if (!m_buffer.isEmpty())
                m_peer->enqueue(QString::fromUtf8(std::exchange(m_buffer, {})));
            m_peer->endOfInput();
            return;
        }
        m_buffer.append(chunk, count);
        for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            m_peer->enqueue(QString::fromUtf8(line).trimmed());
        }
    }

    peer::Peer *m_peer;
    QSocketNotifier m_notifier;
    QByteArray m_buffer;
};

// The peer as the program starts: the real start-up sequence, then the same commands.
int runAppStart(const PeerOptions &options)
{
    // A start that is not a title-bar instance is the one running program or hands over.
    try {
        if (!titleBarArguments(options.appArguments) && !claimSingleInstance(options.supportDir, options.appArguments)) {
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
    brand.prodEnvJson = configurationText(options);
    brand.stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));

    std::unique_ptr<peer::Peer> peer;
    std::unique_ptr<peer::PeerMessages> messages;
    std::unique_ptr<InputReader> input;
    QObject context;
    startDetached(
        &context,
        [&]() -> GuardedTask {
            std::exception_ptr failure;
            try {
                QCoro::Task<> starting = runStartup(options.appArguments, brand, steps);
                co_await std::move(starting);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                const QString reason = describeException(failure);
                std::fprintf(stderr, "tolvic_peer: the start ended: %s\n", qPrintable(reason));
                emitFatal(reason);
                // Queued: the start may fail before the event loop runs.
                QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
                co_return;
            }
            if (titleBarArguments(options.appArguments)) {
                QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
                co_return;
            }
            ServiceRegistry &registry = ServiceRegistry::instance();
            peer = std::make_unique<peer::Peer>(registry.find<AuthRepository>(), registry.find<SessionController>(), navigator);
            messages = std::make_unique<peer::PeerMessages>(*peer, manualClock.get());
            QObject::connect(peer.get(), &peer::Peer::finished, QCoreApplication::instance(), [](int code) { QCoreApplication::exit(code); });
            peer->adoptRunningSignIn();
            emitReady(Prefs::isLoggedIn());
            if (!options.command.isEmpty())
                peer->enqueueWords(options.command);
            input = std::make_unique<InputReader>(peer.get());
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
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvic_peer"));

    QString error;
    const std::optional<PeerOptions> options = parseOptions(app, error);
    if (!options) {
        emitFatal(error);
        return 2;
    }
    Logger::setLevel(options->logLevel);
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
    std::unique_ptr<InputReader> input;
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
            QCoro::Task<> resuming = peer.resumeStoredSignIn();
            co_await std::move(resuming);
            emitReady(Prefs::isLoggedIn());
            if (!options->command.isEmpty())
                peer.enqueueWords(options->command);
            input = std::make_unique<InputReader>(&peer);
        },
        QStringLiteral("Error while starting the peer"));

    const int code = app.exec();
    input.reset();
    Prefs::reset();
    BoxStore::instance().closeAll();
    registry.reset(true);
    return code;
}
