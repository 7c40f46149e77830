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
//    over 10 s of the same screens without a call.
//
// Usage: call_connect [rounds]   (needs QTWEBENGINE_DISABLE_SANDBOX=1 as root; QT_QPA_PLATFORM=offscreen works)
#include "e2e/peer_process.h"
#include "support/local_api_server.h"

#include "backend/async/detached.h"
#include "backend/box/box_store.h"
#include "backend/logger.h"
#include "ui/call/call_window_process.h"
#include "ui/call/web_view_call_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

using namespace tolvic;
using test::PeerProcess;

// One the sign-in screen accepts too (a symbol among letters and digits).
const QString kPassword = QStringLiteral("Bench#pass1");

bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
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
    a = std::make_shared<WebViewCallClient>(arguments(true, &b), std::make_shared<CallWindowProcessService>());
    b = std::make_shared<WebViewCallClient>(arguments(false, &a), std::make_shared<CallWindowProcessService>());
    startDetached(a->initialize(), QStringLiteral("initialize"));
    startDetached(b->initialize(), QStringLiteral("initialize"));
    const bool ok = runUntil([&] { return connected >= 2; }, 60000);
    const double ms = timer.nsecsElapsed() / 1e6;
    bool disposed = false;
    startDetached(
        [](std::shared_ptr<WebViewCallClient> x, std::shared_ptr<WebViewCallClient> y, bool *done) -> QCoro::Task<> {
            co_await x->dispose();
            co_await y->dispose();
            *done = true;
        }(a, b, &disposed),
        QStringLiteral("dispose"));
    runUntil([&] { return disposed; }, 20000);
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

PeerProcess::Match phase(const QString &name)
{
    return [name](const QJsonObject &event) {
        return event.value(QStringLiteral("event")).toString() == QLatin1String("call") && event.value(QStringLiteral("phase")).toString() == name;
    };
}

// The screen driver (testing/driver/) with a window on an X server of its own.
class ScreenProcess : public PeerProcess {
public:
    ScreenProcess(const QString &name, const QString &supportDir, const QUrl &pocUrl)
        : PeerProcess(name, supportDir, pocUrl, {QStringLiteral("--xvfb"), QStringLiteral("--log-level"), QStringLiteral("off")})
    {
        setProgram(QStringLiteral(TOLVIC_DRIVER_PATH));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        setEnvironment(environment);
    }
    // Runs one driver command; false (and the answer on standard error) when it fails.
    bool did(const QString &line, int timeoutMs = 120000)
    {
        const QJsonObject answer = command(line, QProcess::splitCommand(line).value(0), timeoutMs);
        if (answer.value(QStringLiteral("ok")).toBool())
            return true;
        std::fprintf(stderr, "%s: `%s` failed: %s\n", qPrintable(name()), qPrintable(line), qPrintable(test::compactJson(answer).left(2000)));
        return false;
    }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Logger::setLevel(LogLevel::off);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    CallWindowProcessService::setProgram(QStringLiteral(TOLVIC_CALL_WINDOW_PATH));
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream --disable-gpu");

    // The bare pages' browser profiles go into a directory of this run, not into the working directory.
    QTemporaryDir bareSupport;
    BoxStore::instance().setHomeDirectory(bareSupport.path());
    std::vector<double> bare;
    for (int i = 0; i < rounds; ++i)
        bare.push_back(barePages());

    test::LocalApiServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the local API server did not start\n");
        return 1;
    }
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
    QJsonArray users;
    for (const char *name : {"alice", "bob"}) {
        users.append(QJsonObject{{"id", QString::fromLatin1(name) + tag}, {"email", QString::fromLatin1(name) + tag + QStringLiteral("@bench.test")},
                                 {"password", kPassword}, {"firstName", QString::fromLatin1(name)}, {"lastName", "Bench"}, {"companyId", "bench"}});
    }
    server.seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", "bench"}, {"name", "Bench"}}}}, {"users", users}});
    QTemporaryDir root;
    PeerProcess alice(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), server.baseUrl(), {QStringLiteral("--log-level"), QStringLiteral("off")});
    PeerProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), server.baseUrl(), {QStringLiteral("--log-level"), QStringLiteral("off")});
    for (PeerProcess *peer : {&alice, &bob}) {
        peer->start(60000);
        peer->command(QStringLiteral("sign-in %1%2@bench.test %3").arg(peer->name(), tag, test::quoted(kPassword)), QStringLiteral("signIn"));
    }
    const QString conversation = QStringLiteral("ab") + tag;
    const QStringList ids{QStringLiteral("alice") + tag, QStringLiteral("bob") + tag};
    server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversation}, {"conversationType", "COUPLED"}, {"participants", QJsonArray::fromStringList(ids)}}}}});
    const QJsonObject payload = test::conversationAddedPayload(server.state(), conversation, QStringLiteral("COUPLED"), ids, QString());
    for (const QString &id : ids)
        server.control("POST", QStringLiteral("events"), QJsonObject{{"userId", id}, {"type", "CONVERSATION_added"}, {"payload", test::compactJson(payload)}});
    for (PeerProcess *peer : {&alice, &bob}) {
        peer->seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"), [&](const QJsonArray &rows) { return rows.size() >= 2; }), 60000);
    }

    std::vector<double> system;
    std::vector<double> cpuShares;
    for (int i = 0; i < rounds; ++i) {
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
        system.push_back(bobConnected && aliceConnected ? timer.nsecsElapsed() / 1e6 : -1);

        // The connected call, left alone for 10 s.
        runUntil([] { return false; }, 1000);
        const double before = cpuSeconds(alice.processId()) + cpuSeconds(bob.processId());
        QElapsedTimer idle;
        idle.start();
        runUntil([] { return false; }, 10000);
        const double used = cpuSeconds(alice.processId()) + cpuSeconds(bob.processId()) - before;
        cpuShares.push_back(100.0 * used / 2 / (idle.nsecsElapsed() / 1e9));

        alice.send(QStringLiteral("end"));
        alice.waitFor(phase(QString()), 30000);
        bob.waitFor(phase(QString()), 30000);
        runUntil([] { return false; }, 1000);
    }
    // The same with the program's screens.
    ScreenProcess aliceScreen(QStringLiteral("alice"), root.filePath(QStringLiteral("alice-screen")), server.baseUrl());
    ScreenProcess bobScreen(QStringLiteral("bob"), root.filePath(QStringLiteral("bob-screen")), server.baseUrl());
    std::vector<double> screenMs;
    std::vector<double> screenCpu;
    bool screensOk = aliceScreen.launch() && bobScreen.launch();
    for (ScreenProcess *screen : {&aliceScreen, &bobScreen}) {
        screensOk = screensOk && !screen->waitReady(120000).isEmpty();
        for (const QString &line : {QStringLiteral("click Email role=EditableText"),
                                    QStringLiteral("type %1%2@bench.test").arg(screen->name(), tag), QStringLiteral("click Password role=EditableText"),
                                    QStringLiteral("type ") + test::quoted(kPassword), QStringLiteral("click \"Log in\" role=Button"),
                                    QStringLiteral("wait-route /messages")})
            screensOk = screensOk && screen->did(line);
    }
    screensOk = screensOk && aliceScreen.did(QStringLiteral("click Contacts role=PageTab"))
        && aliceScreen.did(QStringLiteral("wait-row Contacts \"bob Bench\" timeout=60000")) && aliceScreen.did(QStringLiteral("click Message role=Button in=\"bob Bench\""))
        && aliceScreen.did(QStringLiteral("wait-text \"bob Bench\" role=Heading"));
    // The same screens without a call, for comparison.
    std::vector<double> screenIdleCpu;
    for (int i = 0; screensOk && i < rounds; ++i) {
        runUntil([] { return false; }, 1000);
        const double before = cpuSeconds(aliceScreen.processId()) + cpuSeconds(bobScreen.processId());
        QElapsedTimer idle;
        idle.start();
        runUntil([] { return false; }, 10000);
        const double used = cpuSeconds(aliceScreen.processId()) + cpuSeconds(bobScreen.processId()) - before;
        screenIdleCpu.push_back(100.0 * used / 2 / (idle.nsecsElapsed() / 1e9));
    }
    for (int i = 0; screensOk && i < rounds; ++i) {
        const qsizetype aliceMark = aliceScreen.events().size();
        const qsizetype bobMark = bobScreen.events().size();
        screensOk = aliceScreen.did(QStringLiteral("click \"Video call\" role=Button")) && bobScreen.did(QStringLiteral("wait-text \"Incoming video call\" timeout=60000"));
        QElapsedTimer timer;
        timer.start();
        screensOk = screensOk && bobScreen.did(QStringLiteral("click Accept role=Button"));
        const bool connected = screensOk && !bobScreen.seenFrom(bobMark, phase(QStringLiteral("connected")), 60000).isEmpty()
            && !aliceScreen.seenFrom(aliceMark, phase(QStringLiteral("connected")), 60000).isEmpty();
        screenMs.push_back(connected ? timer.nsecsElapsed() / 1e6 : -1);
        runUntil([] { return false; }, 1000);
        const double before = cpuSeconds(aliceScreen.processId()) + cpuSeconds(bobScreen.processId());
        QElapsedTimer idle;
        idle.start();
        runUntil([] { return false; }, 10000);
        const double used = cpuSeconds(aliceScreen.processId()) + cpuSeconds(bobScreen.processId()) - before;
        screenCpu.push_back(100.0 * used / 2 / (idle.nsecsElapsed() / 1e9));
        screensOk = screensOk && aliceScreen.did(QStringLiteral("close-window \"Tolvic Call\""))
            && !bobScreen.seenFrom(bobMark, phase(QString()), 30000).isEmpty();
        runUntil([] { return false; }, 1000);
    }

    const double bareMs = median(bare);
    const double systemMs = median(system);
    std::printf("bare pages, open to both connected: median %.0f ms over %d rounds\n", bareMs, rounds);
    std::printf("the system, Accept to both connected: median %.0f ms over %d rounds\n", systemMs, rounds);
    std::printf("ratio: %.2f (goal <= 1.5)\n", systemMs / bareMs);
    std::printf("idle connected call, CPU of each peer program: median %.2f %% of one core (goal <= 2 %%)\n", median(cpuShares));
    if (screensOk) {
        std::printf("with the screens, Accept to both connected: median %.0f ms over %d rounds (ratio %.2f)\n", median(screenMs), rounds,
                    median(screenMs) / bareMs);
        std::printf("idle connected call, CPU of each screen program: median %.2f %% of one core (goal <= 2 %%); the same screens without a call: "
                    "%.2f %%\n",
                    median(screenCpu), median(screenIdleCpu));
    } else {
        std::printf("with the screens: failed (see standard error)\n");
    }
    aliceScreen.quit();
    bobScreen.quit();
    alice.quit();
    bob.quit();
    return screensOk ? 0 : 1;
}
