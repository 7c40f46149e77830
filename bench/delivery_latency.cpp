// Delivery between a window and a peer, measured from outside (a program: it needs the local API
// server, Xvfb and processes). Alice is the program in its window (the screen driver, on an X
// server of its own, Qt Quick's software renderer) with her one-to-one conversation with Bob
// open; Bob is a peer (tolvic_peer: the engine without screens). Each round, one message each way:
//
// (a) Bob's send to the text drawn in Alice's window: from this program writing Bob's `send` line
//     to the swap of the first frame of Alice's window whose scene shows the text in the message
//     list (`wait-text … drawn=1`, started before the send; the driver tells the swap's time).
// (b) Return in Alice's window to the row stored at Bob: the text is typed first (not timed); from
//     the driver pressing Return (`key Return` tells when) to Bob's live query first seeing the
//     message row with that text (`wait-message`, live before the key: Bob says so).
//
// Every time is the machine's monotonic clock (CLOCK_MONOTONIC), read in whichever process sees
// the moment, so the driver's own command and answer times are not in the figures. They are
// measured apart and printed: the round trip of a driver command that answers at once, and (b)
// from this program writing `key Return` (the key's delivery through the driver's input included).
//
// Usage: delivery_latency [messages] [--burners N]
//   messages: rounds (one message each way; 30 by default), after warm-up messages both ways.
//   --burners N: N busy loops (`sh -c 'while :; do :; done'`) run during the rounds.
#include "e2e/peer_process.h"
#include "support/local_api_server.h"

#include "backend/logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using namespace tolvic;
using test::PeerProcess;

const QString kPassword = QStringLiteral("Bench#pass1");
constexpr int kWaitMs = 60000;

double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void pause(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The screen driver (testing/driver/) with a window on an X server of its own, without the
// face-enrolment gate (it would cover the messages screen of this user).
class ScreenProcess : public PeerProcess {
public:
    ScreenProcess(const QString &name, const QString &supportDir, const QUrl &pocUrl)
        : PeerProcess(name, supportDir, pocUrl,
                      {QStringLiteral("--xvfb"), QStringLiteral("--skip-face-enrollment"), QStringLiteral("--timeout"),
                       QString::number(kWaitMs), QStringLiteral("--log-level"), QStringLiteral("off")})
    {
        setProgram(QStringLiteral(TOLVIC_DRIVER_PATH));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            environment.remove(QString::fromLatin1(variable));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           sanitizer.isEmpty() ? QStringLiteral("detect_leaks=0") : sanitizer + QStringLiteral(":detect_leaks=0"));
        setEnvironment(environment);
    }
};

// Runs one command and answers its answer when it is ok; empty (and the answer on standard error)
// otherwise.
QJsonObject did(PeerProcess &process, const QString &line, int timeoutMs = kWaitMs + 10000)
{
    const QString name = QProcess::splitCommand(line).value(0);
    const QJsonObject answer = process.command(line, name == QLatin1String("sign-in") ? QStringLiteral("signIn") : name, timeoutMs);
    if (answer.value(QStringLiteral("ok")).toBool())
        return answer;
    const QString shown = name == QLatin1String("type") || name == QLatin1String("sign-in") ? name + QStringLiteral(" …") : line;
    std::fprintf(stderr, "%s: `%s` failed: %s\n", qPrintable(process.name()), qPrintable(shown),
                 qPrintable(answer.isEmpty() ? QString::fromUtf8(process.output().right(3000)) : test::compactJson(answer).left(3000)));
    return {};
}

// The answer to a command sent after the `mark`-th event, named `event`, when it comes.
QJsonObject answerTo(PeerProcess &process, const QString &event, qsizetype mark)
{
    const QJsonObject answer = process.seenFrom(mark, PeerProcess::named(event), kWaitMs + 10000);
    if (!answer.value(QStringLiteral("ok")).toBool())
        std::fprintf(stderr, "%s: `%s` failed: %s\n", qPrintable(process.name()), qPrintable(event),
                     qPrintable(test::compactJson(answer).left(3000)));
    return answer;
}

// Nearest rank.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void print(const char *what, const std::vector<double> &values)
{
    std::printf("%s: median %.1f ms, 95th percentile %.1f ms (min %.1f, max %.1f, %zu messages)\n", what, percentile(values, 0.5),
                percentile(values, 0.95), values.empty() ? -1 : *std::min_element(values.begin(), values.end()),
                values.empty() ? -1 : *std::max_element(values.begin(), values.end()), values.size());
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Logger::setLevel(LogLevel::off);
    int rounds = 30;
    int burnerCount = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--burners") == 0 && i + 1 < argc)
            burnerCount = std::max(0, atoi(argv[++i]));
        else
            rounds = std::max(1, atoi(argv[i]));
    }

    test::LocalApiServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the local API server did not start: %s\n", qPrintable(server.errorText()));
        return 1;
    }
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
    const auto idOf = [&](const char *name) { return QString::fromLatin1(name) + tag; };
    const auto emailOf = [&](const char *name) { return idOf(name) + QStringLiteral("@bench.test"); };
    QJsonArray users;
    for (const char *name : {"alice", "bob"}) {
        QString first = QString::fromLatin1(name);
        first[0] = first[0].toUpper();
        users.append(QJsonObject{{"id", idOf(name)},
                                 {"email", emailOf(name)},
                                 {"password", kPassword},
                                 {"firstName", first},
                                 {"lastName", "Bench"},
                                 {"companyId", "bench"}});
    }
    server.seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", "bench"}, {"name", "Bench"}}}}, {"users", users}});

    QTemporaryDir root;
    ScreenProcess alice(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), server.baseUrl());
    PeerProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), server.baseUrl(),
                    {QStringLiteral("--log-level"), QStringLiteral("off")});
    if (!alice.launch() || !bob.launch() || bob.waitReady(120000).isEmpty() || alice.waitReady(120000).isEmpty()) {
        std::fprintf(stderr, "a program did not start\n%s\n", bob.output().right(3000).constData());
        return 1;
    }
    bool ok = !did(bob, QStringLiteral("sign-in %1 %2").arg(emailOf("bob"), test::quoted(kPassword))).isEmpty();
    for (const QString &line : {QStringLiteral("click Email role=EditableText"), QStringLiteral("type ") + test::quoted(emailOf("alice")),
                                QStringLiteral("click Password role=EditableText"), QStringLiteral("type ") + test::quoted(kPassword),
                                QStringLiteral("click \"Log in\" role=Button"), QStringLiteral("wait-route /messages")})
        ok = ok && !did(alice, line).isEmpty();
    // Bob starts the conversation with a first message; Alice opens it from her list and answers,
    // so that both ways have their sessions before the rounds.
    const QString conversation =
        ok ? did(bob, QStringLiteral("one-to-one %1").arg(idOf("alice"))).value(QStringLiteral("conversationId")).toString() : QString();
    ok = ok && !conversation.isEmpty();
    const QString say = QStringLiteral("send %1 %2").arg(conversation);
    const auto textJson = [](const QString &text) { return test::quoted(test::compactJson(QJsonObject{{"text", text}})); };
    ok = ok && !did(bob, say.arg(textJson(QStringLiteral("warm-up one")))).isEmpty()
         && !did(alice, QStringLiteral("click \"Bob Bench, 1 unread\"")).isEmpty()
         && !did(alice, QStringLiteral("wait-text \"warm-up one\" in=Messages")).isEmpty()
         && !did(alice, QStringLiteral("click \"Enter a message...\" role=EditableText")).isEmpty();
    for (const QString &text : {QStringLiteral("warm-up two"), QStringLiteral("warm-up three")}) {
        ok = ok && !did(alice, QStringLiteral("type ") + test::quoted(text)).isEmpty()
             && !did(alice, QStringLiteral("key Return")).isEmpty()
             && !did(bob, QStringLiteral("wait-message %1 %2 %3").arg(conversation, test::quoted(text)).arg(kWaitMs)).isEmpty();
    }
    ok = ok && !did(bob, say.arg(textJson(QStringLiteral("warm-up four")))).isEmpty()
         && !did(alice, QStringLiteral("wait-text \"warm-up four\" in=Messages")).isEmpty();
    if (!ok) {
        std::fprintf(stderr, "the conversation could not be set up\n");
        return 1;
    }

    std::vector<std::unique_ptr<QProcess>> burners;
    for (int i = 0; i < burnerCount; ++i) {
        auto burner = std::make_unique<QProcess>();
        burner->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        burners.push_back(std::move(burner));
    }
    pause(burnerCount > 0 ? 2000 : 0);
    const QString loadBefore = loadAverage();

    // The driver's own cost for a command: one that answers after a single look at the window.
    std::vector<double> driverRoundTrip;
    for (int i = 0; ok && i < 20; ++i) {
        const double start = monotonicMs();
        ok = !did(alice, QStringLiteral("wait-text \"Bob Bench\" role=Heading")).isEmpty();
        driverRoundTrip.push_back(monotonicMs() - start);
    }

    std::vector<double> drawn;          // (a): Bob's send line written to the frame swapped
    std::vector<double> drawnAnswered;  // (a): the same to the driver's answer read here
    std::vector<double> stored;         // (b): Return pressed in the driver to the row seen stored
    std::vector<double> storedFromLine; // (b): `key Return` written here to the row seen stored
    int late = 0;
    for (int i = 0; ok && i < rounds; ++i) {
        // (a) The driver's frame wait starts first; the send comes once it surely runs.
        const QString incoming = QStringLiteral("in %1 %2").arg(i).arg(tag);
        qsizetype mark = alice.events().size();
        alice.send(QStringLiteral("wait-text %1 in=Messages drawn=1 timeout=%2").arg(test::quoted(incoming)).arg(kWaitMs));
        pause(300);
        const qsizetype bobMark = bob.events().size();
        const double sentAt = monotonicMs();
        bob.send(say.arg(textJson(incoming)));
        QJsonObject answer = answerTo(alice, QStringLiteral("wait-text"), mark);
        const double answeredAt = monotonicMs();
        ok = answer.value(QStringLiteral("ok")).toBool()
             && answerTo(bob, QStringLiteral("send"), bobMark).value(QStringLiteral("ok")).toBool();
        if (!ok)
            break;
        if (answer.value(QStringLiteral("waitedFromMs")).toDouble() >= sentAt) {
            ++late;
        } else {
            drawn.push_back(answer.value(QStringLiteral("drawnAtMs")).toDouble() - sentAt);
            drawnAnswered.push_back(answeredAt - sentAt);
        }
        pause(300);

        // (b) Typed first; the key comes once Bob says his wait is live.
        const QString outgoing = QStringLiteral("out %1 %2").arg(i).arg(tag);
        ok = !did(alice, QStringLiteral("type ") + test::quoted(outgoing)).isEmpty();
        mark = bob.events().size();
        bob.send(QStringLiteral("wait-message %1 %2 %3").arg(conversation, test::quoted(outgoing)).arg(kWaitMs));
        ok = ok && answerTo(bob, QStringLiteral("wait-message-started"), mark).value(QStringLiteral("ok")).toBool();
        if (!ok)
            break;
        const double keyLineAt = monotonicMs();
        const QJsonObject key = did(alice, QStringLiteral("key Return"));
        answer = answerTo(bob, QStringLiteral("wait-message"), mark);
        ok = !key.isEmpty() && answer.value(QStringLiteral("ok")).toBool();
        if (!ok)
            break;
        const double storedAt = answer.value(QStringLiteral("storedAtMs")).toDouble();
        stored.push_back(storedAt - key.value(QStringLiteral("pressedAtMs")).toDouble());
        storedFromLine.push_back(storedAt - keyLineAt);
        pause(300);
    }
    const QString loadAfter = loadAverage();
    for (auto &burner : burners) {
        burner->kill();
        burner->waitForFinished(5000);
    }

    std::printf("load average (1, 5, 15 min) before the rounds: %s; after: %s; %d busy loops\n", qPrintable(loadBefore),
                qPrintable(loadAfter), burnerCount);
    print("(a) Bob's send to the text drawn in Alice's window", drawn);
    print("    the same to the driver's answer read here", drawnAnswered);
    print("(b) Return in Alice's window to the row stored at Bob", stored);
    print("    the same from writing `key Return` to the driver", storedFromLine);
    print("the driver's round trip for a command answered at once", driverRoundTrip);
    std::printf("goal (medians, as they were): (a) about 35 ms and (b) about 40 ms on an idle machine; 80 and 100 ms with 16 busy loops\n");
    if (late > 0)
        std::printf("%d message(s) of Bob's left out: the frame wait began only after the send\n", late);
    if (!ok)
        std::printf("failed (see standard error)\n");
    alice.quit();
    bob.quit();
    return ok ? 0 : 1;
}
