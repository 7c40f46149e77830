// Memory of the signed-in program with the face layer loaded, measured from outside, against a bare
// Qt Quick window (a program: it needs the local API server, Xvfb and processes).
//
// Each round runs, one after the other:
// - the bare window (first_frame_bare: an ApplicationWindow from a QML string, Qt Quick alone) on
//   an X server of its own, read 3 s after its first frame;
// - the screen driver (the program's window, testing/driver/) on an X server of its own, signed in
//   through its sign-in screen as a user without face data, with a file camera (videos made from
//   the face photos of tests/fixtures/faces). It is read three times, each 3 s after the screen
//   got there: (gate) the face-enrolment gate shown over the messages screen; (camera) after "OK",
//   the camera's frames going through the face pipeline with nobody before it; (enrolled) the user
//   enrolled from the camera and the gate closed, idle on the messages screen (the face layer stays
//   loaded);
//   loaded); then (fresh start) the driver started again on the same support directory, the
//   enrolled user's stored sign-in, idle on the messages screen without the gate;
// - as a reference, the same driver signed in without the gate (--skip-face-enrollment: the face
//   layer is not loaded), idle on the messages screen;
// - with --program, the program itself (TolvicDesktop, on the bare window's X server) started on
//   the support directories those drivers left signed in: the user without face data (the gate
//   opens: read once the face layer is mapped) and the enrolled user (idle), each read 3 s after
//   its device's realtime socket is open and its window shown. The program talks to the address of
//   its own configuration (127.0.0.1:4000), so the local server listens there: run it in a network
//   namespace of its own (tests/own_network.sh) where that port is free.
// Each reading is the process's /proc/<pid>/smaps_rollup (PSS, RSS, private pages) and the number of
// its mappings (lines of /proc/<pid>/maps) and of the distinct shared objects it maps. Both windows
// draw with Qt Quick's software renderer. The figures are the medians over rounds of each round's
// ratio to that round's bare window. Goal (bench/README.md): the gate at most 1.5 times the bare
// window's PSS. After the rounds it lists the largest parts of the last round's program at the
// open gate (PSS by mapped file, anonymous memory and heap together).
//
// Usage: face_gate_memory [rounds] [--baseline-libraries DIR] [--opengl] [--program]
// --opengl draws both windows with OpenGL (Mesa's llvmpipe under Xvfb) instead of the software
// renderer.
// --baseline-libraries runs a second driver in each round, just before this build's, that loads
// the program's libraries from DIR first (LD_LIBRARY_PATH; for example libapp_core.so,
// libapp_devices.so and libapp_face.so of another build: the face layer is loaded from the
// directory of libapp_core.so), and DIR's tolvic_driver instead of this build's when DIR has one
// (with its assets/, inference libraries and tolvic_native beside it, as in the build's
// testing/driver/): a before/after comparison in the same rounds.
#include "e2e/face_videos.h"
#include "driver_command.h"
#include "e2e/peer_process.h"
#include "support/local_api_server.h"
#include "support/run_task.h"

#include "backend/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace tolvic;
using test::PeerProcess;

const QString kPassword = QStringLiteral("Bench#pass1");
constexpr int kSettleMs = 3000;
constexpr int kProgramServerPort = 4000;
bool g_openGl = false;

void settle()
{
    test::processEventsUntil([] { return false; }, kSettleMs);
}

struct Memory {
    double pssKiB = -1;
    double rssKiB = -1;
    double privateKiB = 0;
    double mappings = -1;
    double objects = -1;
    bool faceLayer = false; // libapp_face.so is mapped
};

// PSS (KiB) by what is mapped: a file's path, or "[anon]" for anonymous mappings, "[heap]", ...
QList<std::pair<double, QString>> largestParts(qint64 pid, int count = -1)
{
    QHash<QString, double> parts;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return {};
    QString current;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.isEmpty() || words[0].isEmpty())
            continue;
        if (words[0].contains('-') && !words[0].endsWith(':')) {
            current = words.size() >= 6 ? QString::fromLocal8Bit(words[5]) : QStringLiteral("[anon]");
            continue;
        }
        if (words[0] == "Pss:" && words.size() >= 2)
            parts[current] += words[1].toDouble();
    }
    QList<std::pair<double, QString>> sorted;
    for (auto it = parts.cbegin(); it != parts.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    return count < 0 ? sorted : sorted.mid(0, count);
}

// The group a part of largestParts belongs to.
QString groupOf(const QString &part)
{
    const QString name = part.mid(part.lastIndexOf(QLatin1Char('/')) + 1);
    if (!part.startsWith(QLatin1Char('/')))
        return QStringLiteral("heap and anonymous memory");
    if (name.startsWith(QLatin1String("libav")) || name.startsWith(QLatin1String("libsw")) || name.startsWith(QLatin1String("libpostproc")))
        return QStringLiteral("FFmpeg (libav*, libsw*)");
    if (name.startsWith(QLatin1String("libQt6Multimedia")) || part.contains(QLatin1String("/multimedia/")))
        return QStringLiteral("Qt Multimedia and its plug-ins");
    if (name.startsWith(QLatin1String("libQt6")) || part.contains(QLatin1String("/qt6/")))
        return QStringLiteral("Qt (other libraries, plug-ins, QML modules)");
    if (name.startsWith(QLatin1String("libopencv")))
        return QStringLiteral("OpenCV");
    if (name.startsWith(QLatin1String("libapp_")) || name.startsWith(QLatin1String("tolvic_"))
        || name.startsWith(QLatin1String("libtensorflowlite")) || name.startsWith(QLatin1String("libtflite"))
        || name.endsWith(QLatin1String(".tflite")))
        return QStringLiteral("the application's layers, inference library and models");
    if (part.contains(QLatin1String("/dri/")) || name.startsWith(QLatin1String("libgallium")) || name.startsWith(QLatin1String("libLLVM"))
        || name.contains(QLatin1String("mesa")) || name.startsWith(QLatin1String("libglapi")) || name.startsWith(QLatin1String("libdrm"))
        || name.startsWith(QLatin1String("libGL")) || name.startsWith(QLatin1String("libEGL")))
        return QStringLiteral("GPU driver (Mesa, LLVM, GL)");
    if (name.endsWith(QLatin1String(".ttf")) || name.endsWith(QLatin1String(".otf")) || name.endsWith(QLatin1String(".ttc")))
        return QStringLiteral("fonts");
    if (name.contains(QLatin1String(".so")))
        return QStringLiteral("other shared objects");
    return QStringLiteral("other files (databases, caches, ...)");
}

// PSS (MiB) by group of the parts, largest first; with `besides`, the parts not in it on a line of
// their own (what a reading maps that the other does not).
void printGroups(const QList<std::pair<double, QString>> &parts, const QList<std::pair<double, QString>> &besides = {})
{
    QHash<QString, double> groups;
    QHash<QString, int> counts;
    for (const auto &[kib, name] : parts) {
        groups[groupOf(name)] += kib;
        ++counts[groupOf(name)];
    }
    QList<std::pair<double, QString>> sorted;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &[kib, name] : sorted)
        std::printf("  %7.2f  %s (%d mapped files or kinds)\n", kib / 1024, qPrintable(name), counts[name]);
    if (besides.isEmpty())
        return;
    QSet<QString> other;
    for (const auto &part : besides)
        other.insert(part.second);
    double extra = 0;
    int files = 0;
    for (const auto &[kib, name] : parts) {
        if (name.startsWith(QLatin1Char('/')) && !other.contains(name)) {
            extra += kib;
            ++files;
        }
    }
    std::printf("  %7.2f  of it in %d files the program signed in without the gate does not map\n", extra / 1024, files);
}

Memory memoryOf(qint64 pid)
{
    Memory memory;
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts[0] == "Rss:")
                memory.rssKiB = parts[1].toDouble();
            else if (parts[0] == "Pss:")
                memory.pssKiB = parts[1].toDouble();
            else if (parts[0] == "Private_Clean:" || parts[0] == "Private_Dirty:")
                memory.privateKiB += parts[1].toDouble();
        }
    }
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (maps.open(QIODevice::ReadOnly)) {
        QSet<QByteArray> objects;
        int lines = 0;
        for (const QByteArray &line : maps.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            ++lines;
            if (line.endsWith("/libapp_face.so"))
                memory.faceLayer = true;
            const qsizetype slash = line.indexOf('/');
            if (slash >= 0 && line.indexOf(".so", slash) >= 0)
                objects.insert(line.mid(slash));
        }
        memory.mappings = lines;
        memory.objects = objects.size();
    }
    return memory;
}

// Xvfb on a free display of its own, for the bare window.
class XServer {
public:
    ~XServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool start()
    {
        for (int n = 170; n < 260; ++n) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))
                || QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            m_display = QStringLiteral(":%1").arg(n);
            m_process.start(QStringLiteral("Xvfb"),
                            {m_display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
            if (!m_process.waitForStarted(10000))
                return false;
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (test::processEventsUntil([&] { return QFileInfo::exists(socket) || m_process.state() == QProcess::NotRunning; }, 20000)
                && m_process.state() == QProcess::Running)
                return true;
        }
        return false;
    }
    const QString &display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

QProcessEnvironment windowEnvironment(const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                             "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LD_LIBRARY_PATH"})
        environment.remove(QString::fromLatin1(name));
    if (g_openGl)
        environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
    else
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    environment.insert(QStringLiteral("HOME"), home);
    return environment;
}

// The bare window read 3 s after its first frame; empty memory when it failed.
Memory bareWindow(const QString &display, const QString &home, QList<std::pair<double, QString>> &parts)
{
    QProcess bare;
    QProcessEnvironment environment = windowEnvironment(home);
    environment.insert(QStringLiteral("DISPLAY"), display);
    bare.setProcessEnvironment(environment);
    bare.start(QStringLiteral(TOLVIC_FIRST_FRAME_BARE_PATH),
               {QStringLiteral("bare"), QStringLiteral("--idle-ms"), QStringLiteral("600000")});
    Memory memory;
    QByteArray out;
    if (bare.waitForStarted(10000)
        && test::processEventsUntil(
            [&] {
                out += bare.readAllStandardOutput();
                return !out.isEmpty() || bare.state() == QProcess::NotRunning;
            },
            60000)
        && bare.state() == QProcess::Running) {
        settle();
        memory = memoryOf(bare.processId());
        parts = largestParts(bare.processId());
    } else {
        std::fprintf(stderr, "the bare window did not draw: %s\n", bare.readAllStandardError().constData());
    }
    bare.kill();
    bare.waitForFinished();
    return memory;
}

// The screen driver with the face-enrolment gate and the file camera.
class ScreenProcess : public PeerProcess {
public:
    ScreenProcess(const QString &name, const QString &supportDir, const QUrl &pocUrl, const QStringList &arguments, const QString &home,
                  const QString &libraryDir)
        : PeerProcess(name, supportDir, pocUrl,
                      QStringList{QStringLiteral("--xvfb"), QStringLiteral("--log-level"), QStringLiteral("off")} + arguments)
    {
        setProgram(QStringLiteral(TOLVIC_DRIVER_PATH));
        QProcessEnvironment environment = windowEnvironment(home);
        if (!libraryDir.isEmpty()) {
            environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryDir);
            // A whole earlier driver (its loader of the layers is in the program) when there is one.
            const QString driver = QDir(libraryDir).filePath(QStringLiteral("tolvic_driver"));
            if (QFileInfo(driver).isExecutable())
                setProgram(driver);
        }
        setEnvironment(environment);
    }
    bool did(const QString &line, int timeoutMs = 120000) { return bench::driverDid(*this, line, timeoutMs); }
};

enum Stage { gate, camera, enrolled, freshStart, stageCount };
constexpr std::array<const char *, stageCount> kStageNames{"gate open", "camera on, nobody before it", "enrolled, gate closed, idle",
                                                           "enrolled, fresh start, idle"};

// Signs `email` in through the sign-in screen; false on a failure.
bool signIn(ScreenProcess &screen, const QString &email)
{
    bool ok = screen.launch() && !screen.waitReady(120000).isEmpty();
    for (const QString &line : {QStringLiteral("click Email role=EditableText"), QStringLiteral("type ") + email,
                                QStringLiteral("click Password role=EditableText"), QStringLiteral("type ") + test::quoted(kPassword),
                                QStringLiteral("click \"Log in\" role=Button"), QStringLiteral("wait-route /messages")})
        ok = ok && screen.did(line);
    return ok;
}

// One run of the program: signs `email` in and reads it at each stage (and what is largest at the
// open gate); false on a failure.
bool programRun(ScreenProcess &screen, const QString &email, std::array<Memory, stageCount> &readings,
                QList<std::pair<double, QString>> &largestAtTheGate)
{
    bool ok = signIn(screen, email) && screen.did(QStringLiteral("wait-text \"Face Enrollment Required\" timeout=60000"));
    if (ok) {
        settle();
        readings[gate] = memoryOf(screen.processId());
        largestAtTheGate = largestParts(screen.processId());
    }
    ok = ok && screen.did(QStringLiteral("click OK role=Button"))
         && screen.did(QStringLiteral("wait-text \"/20 frames captured\" match=contains"));
    if (ok) {
        settle();
        readings[camera] = memoryOf(screen.processId());
    }
    ok = ok && screen.did(QStringLiteral("camera alice")) && screen.did(QStringLiteral("wait-text \"Face enrolled\" timeout=100000"))
         && screen.did(QStringLiteral("click Continue role=Button"))
         && screen.did(QStringLiteral("wait-text \"Face Enrollment Required\" gone=1"));
    if (ok) {
        settle();
        readings[enrolled] = memoryOf(screen.processId());
    }
    if (screen.isRunning())
        screen.quit(60000);
    return ok;
}

// The enrolled user's next start: the driver on the same support directory resumes the stored
// sign-in; read idle on the messages screen, where the gate must not show.
bool freshStartRun(ScreenProcess &screen, Memory &reading, QList<std::pair<double, QString>> &parts)
{
    bool ok = screen.launch() && !screen.waitReady(120000).isEmpty() && screen.did(QStringLiteral("wait-route /messages"));
    if (ok) {
        settle();
        reading = memoryOf(screen.processId());
        parts = largestParts(screen.processId());
        ok = screen.did(QStringLiteral("wait-text \"Face Enrollment Required\" gone=1 timeout=1000"));
    }
    if (screen.isRunning())
        screen.quit(60000);
    return ok;
}

// The device the server lists for the user (the one a driver signed in), empty when none.
QString deviceOf(test::LocalApiServer &server, const QString &userId)
{
    QString device;
    for (const QJsonValue &value : server.state().value(QStringLiteral("devices")).toArray()) {
        const QJsonObject object = value.toObject();
        if (object.value(QStringLiteral("userId")).toString() == userId)
            device = object.value(QStringLiteral("id")).toString();
    }
    return device;
}

bool windowShown(const QString &display)
{
    QProcess search;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    search.setProcessEnvironment(environment);
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                             QStringLiteral("^Tolvic ?Desktop$")});
    return search.waitForFinished(10000) && search.exitStatus() == QProcess::NormalExit && search.exitCode() == 0;
}

// The program itself started on `dataHome`'s support directory, which a driver left signed in as
// `userId`: read 3 s after the user's device has its realtime socket open, the window is shown
// and, with `faceLayer`, the face layer is mapped (the gate's check loads it). False on a failure.
bool programReading(const QString &libraryDir, const QString &display, const QString &home, const QString &dataHome,
                    test::LocalApiServer &server, const QString &userId, bool faceLayer, Memory &reading)
{
    const QString device = deviceOf(server, userId);
    if (device.isEmpty()) {
        std::fprintf(stderr, "the server lists no device of %s\n", qPrintable(userId));
        return false;
    }
    QProcess program;
    QProcessEnvironment environment = windowEnvironment(home);
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    // No session bus: the secrets stay in the key files the driver made.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QString path = QStringLiteral(TOLVIC_PROGRAM_PATH);
    if (!libraryDir.isEmpty()) {
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryDir);
        program.setProcessEnvironment(environment);
        path = QDir(libraryDir).filePath(QStringLiteral("TolvicDesktop"));
    }
    program.start(path, {});
    const auto connected = [&] {
        for (const QJsonValue &value : server.state().value(QStringLiteral("devices")).toArray()) {
            const QJsonObject object = value.toObject();
            if (object.value(QStringLiteral("id")).toString() == device)
                return object.value(QStringLiteral("connected")).toInt() > 0;
        }
        return false;
    };
    QElapsedTimer sinceCheck;
    const bool ok = program.waitForStarted(10000)
                    && test::processEventsUntil(
                        [&] {
                            if (program.state() == QProcess::NotRunning)
                                return true;
                            if (sinceCheck.isValid() && sinceCheck.elapsed() < 200) // a look five times a second
                                return false;
                            sinceCheck.start();
                            return connected() && windowShown(display) && (!faceLayer || memoryOf(program.processId()).faceLayer);
                        },
                        120000)
                    && program.state() == QProcess::Running;
    if (ok) {
        settle();
        reading = memoryOf(program.processId());
    } else {
        std::fprintf(stderr, "the program (%s) did not get there: running %d, socket open %d, window shown %d, face layer mapped %d\n",
                     qPrintable(userId), program.state() == QProcess::Running, connected(), windowShown(display),
                     memoryOf(program.processId()).faceLayer);
    }
    program.terminate();
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished();
    }
    return ok;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return -1;
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    QString name;
    QString libraryDir;
    std::array<std::vector<Memory>, stageCount> readings;
    QList<std::pair<double, QString>> largestAtTheGate;
    QList<std::pair<double, QString>> partsAtFreshStart;
    std::vector<Memory> programAtTheGate;
    std::vector<Memory> programEnrolled;
};

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Logger::setLevel(LogLevel::off);
    int rounds = 5;
    QString baselineLibraries;
    bool withProgram = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--baseline-libraries") == 0 && i + 1 < argc)
            baselineLibraries = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--opengl") == 0)
            g_openGl = true;
        else if (std::strcmp(argv[i], "--program") == 0)
            withProgram = true;
        else
            rounds = std::max(1, atoi(argv[i]));
    }
    QTemporaryDir root;
    const QString home = root.filePath(QStringLiteral("home"));
    QDir().mkpath(home);

    // What the camera shows: nobody first, the user on the `camera alice` command.
    QStringList cameraArguments;
    for (const auto &[name, frames] : {std::pair{QStringLiteral("nobody"), test::emptyRoomFrames(8)},
                                       std::pair{QStringLiteral("alice"), test::enrolledUserFrames(24)}}) {
        const QString path = root.filePath(name + QStringLiteral(".mkv"));
        if (frames.empty() || !test::writeCameraVideo(path, frames, 25)) {
            std::fprintf(stderr, "cannot make the camera video %s from the face photos\n", qPrintable(name));
            return 1;
        }
        cameraArguments << QStringLiteral("--camera-video") << name + QLatin1Char('=') + path;
    }

    // The program reaches the server at its configuration's address (assets/env/prod.json).
    test::LocalApiServer server(test::LocalApiServer::Options{.port = withProgram ? kProgramServerPort : 0});
    if (!server.start()) {
        std::fprintf(stderr, "the local API server did not start: %s%s\n", qPrintable(server.errorText()),
                     withProgram ? " (--program needs port 4000 free: run it in a network namespace of its own, tests/own_network.sh)"
                                 : "");
        return 1;
    }
    std::vector<Series> series;
    if (!baselineLibraries.isEmpty())
        series.push_back(
            Series{QStringLiteral("baseline (libraries of %1)").arg(baselineLibraries), baselineLibraries, {}, {}, {}, {}, {}});
    series.push_back(Series{QStringLiteral("this build"), QString(), {}, {}, {}, {}, {}});
    // A user per run: each signs in without face data, so the gate opens.
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
    const auto idOf = [&](std::size_t s, int round) { return QStringLiteral("u%1r%2%3").arg(s).arg(round).arg(tag); };
    const auto emailOf = [&](std::size_t s, int round) { return idOf(s, round) + QStringLiteral("@bench.test"); };
    // Each run's support directory where the program finds its own: <data home>/Tolvic/Tolvic Desktop.
    const auto dataHomeOf = [&](std::size_t s, int round) { return root.filePath(QStringLiteral("data-%1-%2").arg(s).arg(round)); };
    const auto supportOf = [&](std::size_t s, int round) { return dataHomeOf(s, round) + QStringLiteral("/Tolvic/Tolvic Desktop"); };
    QJsonArray users;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t s = 0; s <= series.size(); ++s) { // the last one signs in without the gate
            users.append(QJsonObject{{"id", idOf(s, round)},
                                     {"email", emailOf(s, round)},
                                     {"password", kPassword},
                                     {"firstName", QStringLiteral("User%1").arg(s)},
                                     {"lastName", "Bench"},
                                     {"companyId", "bench"}});
        }
    }
    server.seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", "bench"}, {"name", "Bench"}}}}, {"users", users}});

    XServer x;
    if (!x.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const double loadBefore = loadAverage();
    std::vector<Memory> bare;
    std::vector<Memory> plain;
    QList<std::pair<double, QString>> plainParts;
    QList<std::pair<double, QString>> bareParts;
    bool ok = true;
    for (int round = 0; ok && round < rounds; ++round) {
        bare.push_back(bareWindow(x.display(), home, bareParts));
        ok = bare.back().pssKiB > 0;
        if (ok) {
            const std::size_t s = series.size();
            ScreenProcess screen(QStringLiteral("u%1r%2").arg(s).arg(round), supportOf(s, round), server.baseUrl(),
                                 {QStringLiteral("--skip-face-enrollment")}, home, QString());
            ok = signIn(screen, emailOf(s, round));
            if (ok) {
                settle();
                plain.push_back(memoryOf(screen.processId()));
                plainParts = largestParts(screen.processId());
            }
            screen.quit(60000);
            // The program on that stored sign-in: a user without face data, so the gate opens (each
            // series' program in turn).
            for (std::size_t p = 0; ok && withProgram && p < series.size(); ++p) {
                Memory reading;
                ok = programReading(series[p].libraryDir, x.display(), home, dataHomeOf(s, round), server, idOf(s, round), true, reading);
                series[p].programAtTheGate.push_back(reading);
            }
        }
        for (std::size_t s = 0; ok && s < series.size(); ++s) {
            std::array<Memory, stageCount> readings;
            {
                ScreenProcess screen(QStringLiteral("u%1r%2").arg(s).arg(round), supportOf(s, round), server.baseUrl(), cameraArguments,
                                     home, series[s].libraryDir);
                ok = programRun(screen, emailOf(s, round), readings, series[s].largestAtTheGate);
            }
            if (ok) {
                ScreenProcess again(QStringLiteral("u%1r%2").arg(s).arg(round), supportOf(s, round), server.baseUrl(), cameraArguments,
                                    home, series[s].libraryDir);
                ok = freshStartRun(again, readings[freshStart], series[s].partsAtFreshStart);
            }
            // The program itself on the enrolled user's stored sign-in.
            if (ok && withProgram) {
                Memory reading;
                ok = programReading(series[s].libraryDir, x.display(), home, dataHomeOf(s, round), server, idOf(s, round), false, reading);
                series[s].programEnrolled.push_back(reading);
            }
            for (int stage = 0; ok && stage < stageCount; ++stage)
                series[s].readings[stage].push_back(readings[stage]);
        }
        std::fprintf(stderr, "round %d of %d done (load %.2f)\n", round + 1, rounds, loadAverage());
    }
    const double loadAfter = loadAverage();
    if (!ok) {
        std::printf("failed (see standard error)\n");
        return 1;
    }

    const auto column = [](const std::vector<Memory> &values, double Memory::*field) {
        std::vector<double> v;
        for (const Memory &m : values)
            v.push_back(m.*field);
        return median(v);
    };
    const auto ratios = [&](const std::vector<Memory> &values, double Memory::*field) {
        std::vector<double> v;
        for (std::size_t i = 0; i < values.size() && i < bare.size(); ++i)
            v.push_back(values[i].*field / (bare[i].*field));
        return v;
    };
    std::printf(
        "load average (1 min) before %.2f, after %.2f; %d interleaved rounds, medians; each reading %d ms after the screen got there; "
        "%s renderer\n",
        loadBefore, loadAfter, rounds, kSettleMs, g_openGl ? "OpenGL" : "software");
    std::printf("%-58s %10s %10s %10s %9s %8s %11s\n", "", "PSS MiB", "RSS MiB", "private", "mappings", "objects", "face layer");
    const auto row = [&](const QString &name, const std::vector<Memory> &values) {
        const auto withLayer = std::count_if(values.begin(), values.end(), [](const Memory &m) { return m.faceLayer; });
        std::printf("%-58s %10.1f %10.1f %10.1f %9.0f %8.0f %7d/%zu\n", qPrintable(name), column(values, &Memory::pssKiB) / 1024,
                    column(values, &Memory::rssKiB) / 1024, column(values, &Memory::privateKiB) / 1024, column(values, &Memory::mappings),
                    column(values, &Memory::objects), int(withLayer), values.size());
    };
    row(QStringLiteral("bare Qt Quick window"), bare);
    row(QStringLiteral("this build: signed in, no gate, no face layer"), plain);
    for (const Series &s : series) {
        for (int stage = 0; stage < stageCount; ++stage)
            row(s.name.left(20) + QStringLiteral(": ") + QLatin1String(kStageNames[stage]), s.readings[stage]);
    }
    for (const Series &s : series) {
        if (!withProgram)
            break;
        row(s.name.left(20) + QStringLiteral(": TolvicDesktop, gate open (stored sign-in)"), s.programAtTheGate);
        row(s.name.left(20) + QStringLiteral(": TolvicDesktop, enrolled, fresh start"), s.programEnrolled);
    }
    std::printf("ratios to the bare window of the same round (median [lowest-highest]):\n");
    {
        std::vector<double> pss = ratios(plain, &Memory::pssKiB);
        std::sort(pss.begin(), pss.end());
        std::printf("  this build, signed in without the gate: PSS %.2f [%.2f-%.2f]\n", median(pss), pss.front(), pss.back());
    }
    const auto programRatio = [&](const Series &s, const char *name, const std::vector<Memory> &values, const char *goal) {
        std::vector<double> pss = ratios(values, &Memory::pssKiB);
        std::sort(pss.begin(), pss.end());
        std::printf("  %s, TolvicDesktop, %s: PSS %.2f [%.2f-%.2f]%s\n", qPrintable(s.name), name, median(pss), pss.front(), pss.back(),
                    goal);
    };
    for (const Series &s : series) {
        if (!withProgram)
            break;
        programRatio(s, "gate open (stored sign-in)", s.programAtTheGate, " (goal: PSS <= 1.5)");
        programRatio(s, "enrolled, fresh start, idle", s.programEnrolled, " (goal: PSS <= 1.2)");
    }
    for (const Series &s : series) {
        for (int stage = 0; stage < stageCount; ++stage) {
            std::vector<double> pss = ratios(s.readings[stage], &Memory::pssKiB);
            std::vector<double> mappings = ratios(s.readings[stage], &Memory::mappings);
            std::sort(pss.begin(), pss.end());
            std::sort(mappings.begin(), mappings.end());
            std::printf("  %s, %s: PSS %.2f [%.2f-%.2f], mappings %.2f [%.2f-%.2f]%s\n", qPrintable(s.name), kStageNames[stage],
                        median(pss), pss.front(), pss.back(), median(mappings), mappings.front(), mappings.back(),
                        stage == gate         ? " (goal: PSS <= 1.5)"
                        : stage == freshStart ? " (goal: PSS <= 1.2)"
                                              : "");
        }
    }
    // The face layer's own share: each reading against the signed-in program without it, same round.
    std::printf("ratios to the program signed in without the gate of the same round (median [lowest-highest]):\n");
    const auto toPlain = [&](const QString &name, const std::vector<Memory> &values) {
        std::vector<double> v;
        for (std::size_t i = 0; i < values.size() && i < plain.size(); ++i)
            v.push_back(values[i].pssKiB / plain[i].pssKiB);
        std::sort(v.begin(), v.end());
        if (!v.empty())
            std::printf("  %s: PSS %.2f [%.2f-%.2f]\n", qPrintable(name), median(v), v.front(), v.back());
    };
    for (const Series &s : series) {
        toPlain(s.name + QStringLiteral(", gate open"), s.readings[gate]);
        toPlain(s.name + QStringLiteral(", enrolled, fresh start, idle"), s.readings[freshStart]);
        toPlain(s.name + QStringLiteral(", TolvicDesktop, gate open"), s.programAtTheGate);
        toPlain(s.name + QStringLiteral(", TolvicDesktop, enrolled, fresh start"), s.programEnrolled);
    }
    for (const Series &s : series) {
        std::printf("largest parts at the open gate, %s, last round (PSS MiB):\n", qPrintable(s.name));
        for (const auto &[kib, name] : s.largestAtTheGate.mid(0, 30))
            std::printf("  %7.2f  %s\n", kib / 1024, qPrintable(name));
        std::printf("the same by group (PSS MiB):\n");
        printGroups(s.largestAtTheGate, plainParts);
        std::printf("the enrolled user's fresh start by group, %s, last round (PSS MiB):\n", qPrintable(s.name));
        printGroups(s.partsAtFreshStart, plainParts);
    }
    std::printf("the signed-in program without the gate by group, last round (PSS MiB):\n");
    printGroups(plainParts);
    // Where the signed-in program's memory beyond the bare window is.
    std::printf("by group, last round (PSS MiB): bare window, signed in without the gate, enrolled fresh start, gate open (%s)\n",
                qPrintable(series.back().name));
    QHash<QString, std::array<double, 4>> byGroup;
    const std::array<const QList<std::pair<double, QString>> *, 4> readingsByGroup{
        &bareParts, &plainParts, &series.back().partsAtFreshStart, &series.back().largestAtTheGate};
    for (std::size_t i = 0; i < readingsByGroup.size(); ++i) {
        for (const auto &[kib, name] : *readingsByGroup[i])
            byGroup[groupOf(name)][i] += kib;
    }
    std::array<double, 4> totals{};
    for (auto it = byGroup.cbegin(); it != byGroup.cend(); ++it) {
        std::printf("  %-52s %7.2f %7.2f %7.2f %7.2f\n", qPrintable(it.key()), it.value()[0] / 1024, it.value()[1] / 1024,
                    it.value()[2] / 1024, it.value()[3] / 1024);
        for (std::size_t i = 0; i < totals.size(); ++i)
            totals[i] += it.value()[i];
    }
    std::printf("  %-52s %7.2f %7.2f %7.2f %7.2f\n", "total", totals[0] / 1024, totals[1] / 1024, totals[2] / 1024, totals[3] / 1024);
    return 0;
}
