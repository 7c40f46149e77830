// Calls measured from outside (a program: it needs the local API server, Chromium and processes).
//
// 1. Accept to connected: two peers (tolvic_peer, the engine and the call state machine without
//    screens) on the local API server; Bob accepts Alice's video call and the time until both
//    peers report the call connected is taken. Against it, two bare call pages of the same
//    WebRTC code in their call windows, their signals handed straight from one to the other in
//    this process: the time from opening both until both report connected. Goal: the first at
//    most 1.5 times the second.
// 2. CPU of the program during an idle connected call: the user and system time of both peer
//    processes (not their call windows) over 10 s of a connected call, as a share of one core.
//    Goal: at most 2 %.
// 3. The same two figures with the program's screens: Alice and Bob each in the screen driver
//    (the program's window on an X server of its own); Alice presses "Video call" in the open
//    conversation, Bob "Accept" on his overlay, and each driver process (not its X server or call
//    window) is measured over 10 s of the connected call with the conversation on screen, and
//    over 10 s of the same screens without a call (the two alternate, round by round).
// 4. The screens while a call rings: from the callee's overlay showing, each screen program with
//    every process it started (its call window's helper and the browser's processes; not its X
//    server) over 12 s of ringing before Accept, and over the last 6 s of them (what keeping the
//    call page ready costs once it has started).
//
// Usage: call_connect [rounds] [--screens-only] [--baseline-libraries DIR] [--baseline-driver PATH]
//   (needs QTWEBENGINE_DISABLE_SANDBOX=1 as root; QT_QPA_PLATFORM=offscreen works)
// A run needs a default route over a network interface besides loopback (nothing need answer
// beyond it): without one the call pages have no address to connect over and it stops at once, with
// status 2; a call that does not connect in a round stops it too, with status 1.
// --screens-only leaves out the bare pages and the peers (the ratios then have no reference).
// --baseline-libraries runs a second pair of screens (Carol and Dave) whose drivers load the
// program's libraries from DIR first (for example libscreens.so of another build), measured in
// the same rounds right after the first pair: a before/after comparison on the same machine.
// --baseline-driver runs that second pair with another build's screen driver (and the call
// window helper beside it) instead. The two pairs take turns in each round, the first one
// alternating from round to round.
#include "driver_command.h"
#include "e2e/peer_process.h"
#include "support/local_api_server.h"
#include "support/run_task.h"

#include "backend/async/detached.h"
#include "backend/box/box_store.h"
#include "backend/logger.h"
#include "ui/call/call_window_process.h"
#include "ui/call/web_view_call_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace tolvic;
using test::PeerProcess;

// One the sign-in screen accepts too (a symbol among letters and digits).
const QString kPassword = QStringLiteral("Bench#pass1");

// What a run lacks to connect a call on this machine, or nothing. WebRTC in the call pages offers
// the address this machine would send from towards the internet (found as here: a UDP socket
// connected to a public address, which sends nothing); without a default route, or with one over
// loopback alone, there is none and two pages never connect, not even to each other on one machine.
QString missingCallNetwork()
{
    for (const auto &[family, target] : {std::pair{AF_INET, "8.8.8.8"}, std::pair{AF_INET6, "2001:4860:4860::8888"}}) {
        sockaddr_storage to{};
        socklen_t toLength = 0;
        if (family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(53);
            inet_pton(AF_INET, target, &v4->sin_addr);
            toLength = sizeof(sockaddr_in);
        } else {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(53);
            inet_pton(AF_INET6, target, &v6->sin6_addr);
            toLength = sizeof(sockaddr_in6);
        }
        const int socketFd = socket(family, SOCK_DGRAM, 0);
        if (socketFd < 0)
            continue;
        sockaddr_storage mine{};
        socklen_t mineLength = sizeof(mine);
        const bool routed = ::connect(socketFd, reinterpret_cast<const sockaddr *>(&to), toLength) == 0
                            && getsockname(socketFd, reinterpret_cast<sockaddr *>(&mine), &mineLength) == 0;
        close(socketFd);
        const QHostAddress local(reinterpret_cast<const sockaddr *>(&mine));
        // A route over loopback alone leaves the source unspecified (0.0.0.0).
        const bool unspecified = local == QHostAddress(QHostAddress::AnyIPv4) || local == QHostAddress(QHostAddress::AnyIPv6);
        if (routed && !local.isNull() && !local.isLoopback() && !unspecified)
            return {};
    }
    return QStringLiteral("this machine has no default route over an interface besides loopback, so the call pages have no address "
                          "to connect over (bench/README.md says what a run needs)");
}

// Two bare pages connecting directly; answers milliseconds, or -1.
double barePages()
{
    std::shared_ptr<WebViewCallClient> a;
    std::shared_ptr<WebViewCallClient> b;
    int connected = 0;
    const auto arguments = [&](bool initiator, std::shared_ptr<WebViewCallClient> *other) {
        CallPeerClientArguments args;
        args.isInitiator = initiator;
        args.initialCallMode = CallMode::video;
        args.onSignal = [other](QJsonObject signal) { startDetached((*other)->signal(signal), QStringLiteral("signal")); };
        args.onConnected = [&connected] { ++connected; };
        args.onError = [](QString message) { std::fprintf(stderr, "page error: %s\n", qPrintable(message)); };
        return args;
    };
    QElapsedTimer timer;
    timer.start();
    a = std::make_shared<WebViewCallClient>(arguments(true, &b),
                                            std::make_shared<CallWindowProcessService>(QStringLiteral(TOLVIC_CALL_WINDOW_PATH)));
    b = std::make_shared<WebViewCallClient>(arguments(false, &a),
                                            std::make_shared<CallWindowProcessService>(QStringLiteral(TOLVIC_CALL_WINDOW_PATH)));
    startDetached(a->initialize(), QStringLiteral("initialize"));
    startDetached(b->initialize(), QStringLiteral("initialize"));
    const bool ok = test::processEventsUntil([&] { return connected >= 2; }, 60000);
    const double ms = timer.nsecsElapsed() / 1e6;
    bool disposed = false;
    startDetached(
        [](std::shared_ptr<WebViewCallClient> x, std::shared_ptr<WebViewCallClient> y, bool *done) -> QCoro::Task<> {
            co_await x->dispose();
            co_await y->dispose();
            *done = true;
        }(a, b, &disposed),
        QStringLiteral("dispose"));
    test::processEventsUntil([&] { return disposed; }, 20000);
    return ok ? ms : -1;
}

double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = file.readAll().split(')').value(1).trimmed().split(' ');
    // utime and stime are fields 14 and 15 of the whole line: 12 and 13 after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// The user and system time of `pid` and every process under it, except the X server of a screen
// driver (and what runs under that).
double treeCpuSeconds(qint64 pid)
{
    QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
    if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "Xvfb")
        return 0;
    double seconds = cpuSeconds(pid);
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &word : children.readAll().split(' ')) {
            bool ok = false;
            const qint64 child = word.trimmed().toLongLong(&ok);
            if (ok)
                seconds += treeCpuSeconds(child);
        }
    }
    return seconds;
}

PeerProcess::Match phase(const QString &name)
{
    return [name](const QJsonObject &event) {
        return event.value(QStringLiteral("event")).toString() == QLatin1String("call")
               && event.value(QStringLiteral("phase")).toString() == name;
    };
}

// The screen driver (testing/driver/) with a window on an X server of its own.
// The face-enrolment gate is left out: it would cover the messages screen of these users.
class ScreenProcess : public PeerProcess {
public:
    ScreenProcess(const QString &name, const QString &supportDir, const QUrl &pocUrl, const QString &libraryDir, const QString &driver)
        : PeerProcess(
            name, supportDir, pocUrl,
            {QStringLiteral("--xvfb"), QStringLiteral("--skip-face-enrollment"), QStringLiteral("--log-level"), QStringLiteral("off")})
    {
        setProgram(driver.isEmpty() ? QStringLiteral(TOLVIC_DRIVER_PATH) : driver);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        if (!libraryDir.isEmpty())
            environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryDir);
        setEnvironment(environment);
    }
    // Runs one driver command; false (and the answer on standard error) when it fails.
    bool did(const QString &line, int timeoutMs = 120000) { return bench::driverDid(*this, line, timeoutMs); }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The share of one core that each of two processes used, on average, over 10 s left alone (after
// a second to let the last change settle).
double idleShare(qint64 first, qint64 second)
{
    test::processEventsUntil([] { return false; }, 1000);
    const double before = cpuSeconds(first) + cpuSeconds(second);
    QElapsedTimer idle;
    idle.start();
    test::processEventsUntil([] { return false; }, 10000);
    const double used = cpuSeconds(first) + cpuSeconds(second) - before;
    return 100.0 * used / 2 / (idle.nsecsElapsed() / 1e9);
}

// Two screen drivers in their one-to-one conversation: the caller has it open, the callee is on
// the messages screen.
struct ScreenPair {
    ScreenPair(const QString &callerName, const QString &calleeName, const QString &supportDir, const QUrl &pocUrl,
               const QString &libraryDir, const QString &driver = QString())
        : caller(callerName, supportDir + QStringLiteral("/") + callerName, pocUrl, libraryDir, driver)
        , callee(calleeName, supportDir + QStringLiteral("/") + calleeName, pocUrl, libraryDir, driver)
    {
    }

    // Signs both in through their windows and opens the conversation on the caller's screen.
    bool open(const QString &tag)
    {
        bool ok = caller.launch() && callee.launch();
        for (ScreenProcess *screen : {&caller, &callee}) {
            ok = ok && !screen->waitReady(120000).isEmpty();
            for (const QString &line :
                 {QStringLiteral("click Email role=EditableText"), QStringLiteral("type %1%2@bench.test").arg(screen->name(), tag),
                  QStringLiteral("click Password role=EditableText"), QStringLiteral("type ") + test::quoted(kPassword),
                  QStringLiteral("click \"Log in\" role=Button"), QStringLiteral("wait-route /messages")})
                ok = ok && screen->did(line);
        }
        const QString row = QStringLiteral("\"%1 Bench\"").arg(callee.name());
        return ok && caller.did(QStringLiteral("click Contacts role=PageTab"))
               && caller.did(QStringLiteral("wait-row Contacts %1 timeout=60000").arg(row))
               && caller.did(QStringLiteral("click Message role=Button in=%1").arg(row))
               && caller.did(QStringLiteral("wait-text %1 role=Heading").arg(row));
    }

    // One round: the screens without a call, the caller's composer holding the keyboard focus (as
    // after a click into it: its cursor blinks; after a call nothing gives the window back its
    // focus on an X server without a window manager).
    bool measureIdle()
    {
        const bool ok = caller.did(QStringLiteral("click \"Enter a message...\" role=EditableText"));
        idleCpu.push_back(idleShare(caller.processId(), callee.processId()));
        return ok;
    }

    // One round with a call: Accept to both connected, then the connected call left alone; the
    // caller closes the call window and both wait until the call is over.
    bool measureCall()
    {
        const qsizetype callerMark = caller.events().size();
        const qsizetype calleeMark = callee.events().size();
        bool ok = caller.did(QStringLiteral("click \"Video call\" role=Button"))
                  && callee.did(QStringLiteral("wait-text \"Incoming video call\" timeout=60000"));
        // The call rings for 12 s before Accept; the CPU of both programs with what they started.
        const auto both = [this] { return treeCpuSeconds(caller.processId()) + treeCpuSeconds(callee.processId()); };
        const double ringStart = both();
        QElapsedTimer ring;
        ring.start();
        test::processEventsUntil([] { return false; }, kRingMs - kRingSteadyMs);
        const double steadyStart = both();
        QElapsedTimer steady;
        steady.start();
        test::processEventsUntil([] { return false; }, kRingSteadyMs);
        const double ringEnd = both();
        ringCpu.push_back(100.0 * (ringEnd - ringStart) / 2 / (ring.nsecsElapsed() / 1e9));
        ringSteadyCpu.push_back(100.0 * (ringEnd - steadyStart) / 2 / (steady.nsecsElapsed() / 1e9));
        QElapsedTimer timer;
        timer.start();
        ok = ok && callee.did(QStringLiteral("click Accept role=Button"));
        const bool connected = ok && !callee.seenFrom(calleeMark, phase(QStringLiteral("connected")), 60000).isEmpty()
                               && !caller.seenFrom(callerMark, phase(QStringLiteral("connected")), 60000).isEmpty();
        if (ok && !connected)
            std::fprintf(stderr, "call_connect: with the screens (%s calls %s), the call did not connect within 60 s of Accept\n",
                         qPrintable(caller.name()), qPrintable(callee.name()));
        ok = ok && connected;
        if (!ok)
            return false;
        acceptMs.push_back(timer.nsecsElapsed() / 1e6);
        callCpu.push_back(idleShare(caller.processId(), callee.processId()));
        ok = ok && caller.did(QStringLiteral("close-window \"Tolvic Call\""))
             && !callee.seenFrom(calleeMark, phase(QString()), 30000).isEmpty();
        test::processEventsUntil([] { return false; }, 1000);
        return ok;
    }

    void quit()
    {
        caller.quit();
        callee.quit();
    }

    static constexpr int kRingMs = 12000;
    static constexpr int kRingSteadyMs = 6000;

    ScreenProcess caller;
    ScreenProcess callee;
    std::vector<double> idleCpu;
    std::vector<double> callCpu;
    std::vector<double> acceptMs;
    std::vector<double> ringCpu;
    std::vector<double> ringSteadyCpu;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Logger::setLevel(LogLevel::off);
    int rounds = 3;
    bool screensOnly = false;
    QString baselineLibraries;
    QString baselineDriver;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screens-only") == 0)
            screensOnly = true;
        else if (std::strcmp(argv[i], "--baseline-libraries") == 0 && i + 1 < argc)
            baselineLibraries = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--baseline-driver") == 0 && i + 1 < argc)
            baselineDriver = QString::fromLocal8Bit(argv[++i]);
        else
            rounds = std::max(1, atoi(argv[i]));
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream --disable-gpu");
    if (const QString missing = missingCallNetwork(); !missing.isEmpty()) {
        std::fprintf(stderr, "call_connect: nothing measured: %s\n", qPrintable(missing));
        return 2;
    }

    // The bare pages' browser profiles go into a directory of this run, not into the working directory.
    QTemporaryDir bareSupport;
    BoxStore::instance().setHomeDirectory(bareSupport.path());
    std::vector<double> bare;
    for (int i = 0; !screensOnly && i < rounds; ++i) {
        const double ms = barePages();
        if (ms < 0) {
            std::fprintf(stderr, "call_connect: round %d: the bare call pages did not connect within 60 s; nothing measured\n", i + 1);
            return 1;
        }
        bare.push_back(ms);
    }

    test::LocalApiServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the local API server did not start\n");
        return 1;
    }
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
    QJsonArray users;
    for (const char *name : {"alice", "bob", "carol", "dave"}) {
        users.append(QJsonObject{{"id", QString::fromLatin1(name) + tag},
                                 {"email", QString::fromLatin1(name) + tag + QStringLiteral("@bench.test")},
                                 {"password", kPassword},
                                 {"firstName", QString::fromLatin1(name)},
                                 {"lastName", "Bench"},
                                 {"companyId", "bench"}});
    }
    server.seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", "bench"}, {"name", "Bench"}}}}, {"users", users}});
    QTemporaryDir root;
    PeerProcess alice(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), server.baseUrl(),
                      {QStringLiteral("--log-level"), QStringLiteral("off")});
    PeerProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), server.baseUrl(),
                    {QStringLiteral("--log-level"), QStringLiteral("off")});
    for (PeerProcess *peer : {&alice, &bob}) {
        peer->start(60000);
        peer->command(QStringLiteral("sign-in %1%2@bench.test %3").arg(peer->name(), tag, test::quoted(kPassword)),
                      QStringLiteral("signIn"));
    }
    const QString conversation = QStringLiteral("ab") + tag;
    const QStringList ids{QStringLiteral("alice") + tag, QStringLiteral("bob") + tag};
    server.seed(QJsonObject{
        {"conversations", QJsonArray{QJsonObject{
                              {"id", conversation}, {"conversationType", "COUPLED"}, {"participants", QJsonArray::fromStringList(ids)}}}}});
    const QJsonObject payload = test::conversationAddedPayload(server.state(), conversation, QStringLiteral("COUPLED"), ids, QString());
    for (const QString &id : ids)
        server.control("POST", QStringLiteral("events"),
                       QJsonObject{{"userId", id}, {"type", "CONVERSATION_added"}, {"payload", test::compactJson(payload)}});
    for (PeerProcess *peer : {&alice, &bob}) {
        peer->seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"), [&](const QJsonArray &rows) { return rows.size() >= 2; }),
                   60000);
    }

    std::vector<double> system;
    std::vector<double> cpuShares;
    for (int i = 0; !screensOnly && i < rounds; ++i) {
        alice.send(QStringLiteral("call %1 video").arg(conversation));
        if (bob.waitFor(phase(QStringLiteral("incoming")), 30000).isEmpty()) {
            std::fprintf(stderr, "bob never rang\n");
            return 1;
        }
        QElapsedTimer timer;
        timer.start();
        bob.send(QStringLiteral("accept"));
        const bool bobConnected = !bob.waitFor(phase(QStringLiteral("connected")), 60000).isEmpty();
        const bool aliceConnected = !alice.waitFor(phase(QStringLiteral("connected")), 60000).isEmpty();
        if (!bobConnected || !aliceConnected) {
            std::fprintf(stderr, "call_connect: round %d: the peers' call did not connect within 60 s of Accept (connected: %s)\n", i + 1,
                         bobConnected     ? "bob"
                         : aliceConnected ? "alice"
                                          : "neither");
            return 1;
        }
        system.push_back(timer.nsecsElapsed() / 1e6);

        // The connected call, left alone for 10 s.
        test::processEventsUntil([] { return false; }, 1000);
        const double before = cpuSeconds(alice.processId()) + cpuSeconds(bob.processId());
        QElapsedTimer idle;
        idle.start();
        test::processEventsUntil([] { return false; }, 10000);
        const double used = cpuSeconds(alice.processId()) + cpuSeconds(bob.processId()) - before;
        cpuShares.push_back(100.0 * used / 2 / (idle.nsecsElapsed() / 1e9));

        alice.send(QStringLiteral("end"));
        alice.waitFor(phase(QString()), 30000);
        bob.waitFor(phase(QString()), 30000);
        test::processEventsUntil([] { return false; }, 1000);
    }
    // The same with the program's screens (and the baseline's, when asked for): in each round
    // every pair idle, then every pair in a call.
    // Carol and Dave have no device before their screens sign in: those find the conversation
    // as Alice's and Bob's screens find theirs, in the sign-in's first sync.
    const QStringList cdIds{QStringLiteral("carol") + tag, QStringLiteral("dave") + tag};
    server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", QStringLiteral("cd") + tag},
                                                                     {"conversationType", "COUPLED"},
                                                                     {"participants", QJsonArray::fromStringList(cdIds)}}}}});
    std::vector<std::unique_ptr<ScreenPair>> pairs;
    pairs.push_back(std::make_unique<ScreenPair>(QStringLiteral("alice"), QStringLiteral("bob"), root.filePath(QStringLiteral("screens")),
                                                 server.baseUrl(), QString()));
    if (!baselineLibraries.isEmpty() || !baselineDriver.isEmpty())
        pairs.push_back(std::make_unique<ScreenPair>(QStringLiteral("carol"), QStringLiteral("dave"),
                                                     root.filePath(QStringLiteral("baseline")), server.baseUrl(), baselineLibraries,
                                                     baselineDriver));
    bool screensOk = true;
    for (auto &pair : pairs)
        screensOk = screensOk && pair->open(tag);
    for (int i = 0; screensOk && i < rounds; ++i) {
        // The pairs take turns, the first one alternating from round to round.
        std::vector<ScreenPair *> order;
        for (auto &pair : pairs)
            order.push_back(pair.get());
        if (i % 2 == 1)
            std::reverse(order.begin(), order.end());
        for (ScreenPair *pair : order)
            screensOk = screensOk && pair->measureIdle();
        for (ScreenPair *pair : order)
            screensOk = screensOk && pair->measureCall();
    }

    const double bareMs = median(bare);
    const double systemMs = median(system);
    if (!screensOnly) {
        std::printf("bare pages, open to both connected: median %.0f ms over %d rounds\n", bareMs, rounds);
        std::printf("the system, Accept to both connected: median %.0f ms over %d rounds\n", systemMs, rounds);
        std::printf("ratio: %.2f (goal <= 1.5)\n", systemMs / bareMs);
        std::printf("idle connected call, CPU of each peer program: median %.2f %% of one core (goal <= 2 %%)\n", median(cpuShares));
    }
    for (const auto &pair : pairs) {
        if (!screensOk)
            break;
        const QString which = pair->caller.name() == QLatin1String("alice") ? QStringLiteral("this build")
                              : baselineDriver.isEmpty() ? QStringLiteral("baseline (libraries of %1)").arg(baselineLibraries)
                                                         : QStringLiteral("baseline (%1)").arg(baselineDriver);
        std::printf("with the screens, %s: Accept to both connected: median %.0f ms over %d rounds", qPrintable(which),
                    median(pair->acceptMs), rounds);
        if (!screensOnly)
            std::printf(" (ratio %.2f)", median(pair->acceptMs) / bareMs);
        std::printf("\n");
        std::printf("  idle connected call, CPU of each screen program: median %.2f %% of one core (goal <= 2 %%); the same screens "
                    "without a call: "
                    "%.2f %%\n",
                    median(pair->callCpu), median(pair->idleCpu));
        std::printf("  rounds (call / without):");
        for (std::size_t i = 0; i < pair->callCpu.size() && i < pair->idleCpu.size(); ++i)
            std::printf(" %.2f / %.2f", pair->callCpu[i], pair->idleCpu[i]);
        std::printf("\n");
        std::printf(
            "  ringing, CPU of each screen program with what it started (not its X server): median %.2f %% of one core over the %d s "
            "before Accept, %.2f %% over the last %d s of them\n",
            median(pair->ringCpu), ScreenPair::kRingMs / 1000, median(pair->ringSteadyCpu), ScreenPair::kRingSteadyMs / 1000);
        std::printf("  rounds (Accept to connected ms / ringing %% / its last %d s %%):", ScreenPair::kRingSteadyMs / 1000);
        for (std::size_t i = 0; i < pair->acceptMs.size() && i < pair->ringCpu.size(); ++i)
            std::printf(" %.0f / %.2f / %.2f", pair->acceptMs[i], pair->ringCpu[i], pair->ringSteadyCpu[i]);
        std::printf("\n");
    }
    if (!screensOk)
        std::printf("with the screens: failed (see standard error)\n");
    for (auto &pair : pairs)
        pair->quit();
    alice.quit();
    bob.quit();
    return screensOk ? 0 : 1;
}
