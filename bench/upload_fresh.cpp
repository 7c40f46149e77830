// Encrypt-and-upload of one file in a fresh process, against `openssl enc` + `curl -T` of the same
// file to the same local API server (bench/README.md, "upload_fresh").
//
//   upload_fresh ROUNDS [--sizes 1,100] [--baseline PATH] [--with-mac] [--warm] [--prefix 'COMMAND ARGS']
//
// Each round runs, for each size, every contestant once, in an order that turns from round to
// round: this build's upload_once (the program beside this one), the one at --baseline PATH (another
// build's upload_once) when given, and the reference: `openssl enc -aes-256-cbc` of the plaintext
// into a file, then `curl -T` of that file (with --with-mac also `openssl dgst -sha256 -hmac` over
// it in between, the MAC the blob carries). Each is timed from starting its first process to the
// end of its last (wall), with the user and system time of its processes (CPU); the upload address
// is asked for beforehand and not timed, and the blob file is removed after each run, as the
// program's temporary blob file is. The local server is not counted in either.
//
// 1 MiB is 1,048,576 bytes; 100 MiB is 104,857,551 bytes (the largest plaintext whose blob fits the
// store). Prints each size's medians and ranges, the per-round ratios to the reference, and for
// upload_once where its time went (start to main, encryption, upload, exit). --warm adds, per round,
// an untimed process of each build that uploads twice: its first and second uploads' encryption and
// upload (wall and CPU) show the first use's cost in a process against a warm one. --prefix runs the
// upload_once processes under another program (a profiler: "perf record -o FILE --"; its
// figures then include the profiler).

#include "support/local_api_server.h"

#include "backend/crypto/secure_random.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Handed to posix_spawnp below, so the child processes get this process's environment unchanged.
extern char **environ;

namespace {

using tolvic::test::LocalApiServer;

// Milliseconds on the monotonic clock, which the processes of one machine share and which setting
// the date doesn't move. That is what lets main subtract these readings from the ones upload_once
// prints.
double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// What one child process cost and printed. The output starts with the start time that spawnAndWait
// puts in front, so its readers must count that field; exitCode stays -1 unless the process ended
// by itself.
struct Run {
    double wallMs = 0;
    double cpuMs = 0;
    QByteArray output;
    int exitCode = -1;
};

// Starts `arguments` and waits for it; standard output is collected, standard error passes.
Run spawnAndWait(const QStringList &arguments)
{
    std::vector<std::string> storage;
    for (const QString &argument : arguments)
        storage.push_back(argument.toStdString());
    // Pointers are taken only once storage is complete: a growing vector moves its strings, and a
    // short string keeps its characters inside the object, so earlier pointers would dangle.
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    // The spawned program's argument list has to end with a null pointer.
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        qFatal("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes standard output first, and only then are both
    // original descriptors closed.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    Run run;
    pid_t pid = 0;
    const double start = monotonicMs();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        qFatal("could not start %s", argv[0]);
    // The parent must give up its own copy of the write end. While it is open, read never reports
    // the end of the output and the loop below would hang after the child's exit.
    close(pipeEnds[1]);
    char buffer[4096];
    // The output is drained before waiting for the process; the other way round, a child that
    // filled the pipe would block in its write and never end.
    for (;;) {
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.output.append(buffer, n);
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and also returns its resource usage, so the CPU time belongs to this
    // one process and the children it waited for, not to the sum over all earlier runs.
    wait4(pid, &status, 0, &usage);
    // Taken after the child is reaped, so the wall time includes its teardown as well as its
    // start.
    run.wallMs = monotonicMs() - start;
    close(pipeEnds[0]);
    posix_spawn_file_actions_destroy(&actions);
    run.cpuMs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    // A process killed by a signal has no exit status and gets -1, which the callers' checks
    // against 0 treat as a failure.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The moment the benchmark started the process, for the child's own clock readings.
    run.output.prepend(QByteArray::number(static_cast<qint64>(start * 1e6)) + ' ');
    return run;
}

// The local server with one user, device and conversation, plus the client that asks it for upload
// addresses. It needs the QCoreApplication to exist first, for its network manager and event loop.
// Members are destroyed in reverse order, so the client goes before the server.
struct World {
    World()
    {
        if (!server.start())
            qFatal("local API server: %s", qPrintable(server.errorText()));
        // The ids must agree with their later uses: the token is minted for u1 on d1, and
        // uploadAddress names conversation c1, in which u1 takes part.
        server.seed(QJsonObject{
            {"companies", QJsonArray{QJsonObject{{"id", "co"}, {"name", "Co"}}}},
            {"users", QJsonArray{QJsonObject{{"id", "u1"}, {"email", "u1@b.test"}, {"password", "p"}}}},
            {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"userId", "u1"}, {"identityKey", "k1"}}}},
            {"conversations", QJsonArray{QJsonObject{{"id", "c1"}, {"conversationType", "COUPLED"}, {"participants", QJsonArray{"u1"}}}}}});
        token = server.mintTokens(QStringLiteral("u1"), QStringLiteral("d1"), 3600, 3600).value(QStringLiteral("accessToken")).toString();
    }

    // Asks for a signed address and blocks until it arrives, turning the asynchronous reply into a
    // plain return value. Callers do this before starting a process, which keeps the request out
    // of the timings. An answer without an address ends the benchmark.
    QString uploadAddress()
    {
        QNetworkRequest request(server.graphqlUrl());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setRawHeader("authorization", ("Bearer " + token).toUtf8());
        // The counter gives each request an attachment id of its own: a1, a2 and so on across
        // sizes, rounds and contestants.
        const QString query =
            QStringLiteral("mutation { blobUploadUrl(BlobUploadUrlInput: {type: MESSAGE_attachment, conversationId: \"c1\", "
                           "attachmentId: \"a%1\"}) { url blobId } }")
                .arg(++uploads);
        QNetworkReply *reply = api.post(request, QJsonDocument(QJsonObject{{"query", query}}).toJson(QJsonDocument::Compact));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The loop runs only while the reply is pending. Had it finished already, its signal would
        // be gone and nothing would make the loop quit.
        if (!reply->isFinished())
            loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        const QString url = answer.value("data").toObject().value("blobUploadUrl").toObject().value("url").toString();
        if (url.isEmpty())
            qFatal("graphql: %s", QJsonDocument(answer).toJson().constData());
        return url;
    }

    LocalApiServer server;
    QNetworkAccessManager api;
    QString token;
    int uploads = 0;
};

// For 100 this returns 104857551, which is 49 bytes below the 104857600 allowed by the length
// range header of the uploads. Other sizes are exact, and the cast before multiplying keeps large
// ones from overflowing int.
qint64 sizeOf(int mib)
{
    return mib == 100 ? 104857551 : static_cast<qint64>(mib) * 1024 * 1024;
}

// Fills the file by repeating one random piece of 1 MiB and cutting the last write short:
// 104857551 bytes are 99 whole pieces and 1048527 bytes more. The size in the name keeps the files
// of different sizes apart.
QString plainFile(const QTemporaryDir &dir, qint64 size)
{
    const QString path = dir.filePath(QStringLiteral("plain-%1").arg(size));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    const QByteArray piece = tolvic::secureRandomBytes(1024 * 1024);
    for (qint64 left = size; left > 0; left -= piece.size())
        file.write(piece.constData(), std::min<qint64>(left, piece.size()));
    return path;
}

// Works on its own copy, since sorting would lose the order of the rounds. An even count averages
// the middle two: 1, 2, 4 and 9 give 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// One table cell, such as "3.00 [1.00-9.00]" for 1, 3 and 9. No values give "-", which also keeps
// the end iterators that minmax_element returns for an empty range from being dereferenced.
QString figure(const std::vector<double> &values)
{
    if (values.empty())
        return QStringLiteral("-");
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return QStringLiteral("%1 [%2-%3]").arg(median(values), 0, 'f', 2).arg(*low, 0, 'f', 2).arg(*high, 0, 'f', 2);
}

// The first three fields of /proc/loadavg are the averages over 1, 5 and 15 minutes. Printed for
// before and after the rounds, they show how busy the machine was.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    file.open(QIODevice::ReadOnly);
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// One competitor at one size, with a value added to its lists per round. Which lists are filled
// depends on its kind and the options, and the report at the end uses emptiness to decide which
// lines to print.
struct Contestant {
    Contestant(QString n, QString p)
        : name(std::move(n))
        , program(std::move(p))
    {
    }
    QString name;
    QString program; // empty: the reference
    // The ratios are to the reference's run of the same round, so the reference itself has none.
    std::vector<double> wall, cpu, ratio, cpuRatio;
    // Four stretches that together make up the wall time; the lists below split CPU time and page
    // faults at the same moments. Page faults have no figure for the exit.
    std::vector<double> toMain, encrypt, upload, exit;
    std::vector<double> cpuToMain, cpuEncrypt, cpuUpload, cpuExit;
    std::vector<double> faultsToMain, faultsEncrypt, faultsUpload;
    // --warm: the first and a second upload in one process (encryption and upload, wall and CPU).
    std::vector<double> firstEncrypt, firstUpload, firstCpuEncrypt, firstCpuUpload;
    std::vector<double> warmEncrypt, warmUpload, warmCpuEncrypt, warmCpuUpload;
    std::vector<double> firstFaults, warmFaults;
    std::vector<double> refEncrypt, refMac, refPut; // the reference's processes
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Text that isn't a number becomes 0 and so ends at the usage message below.
    const int rounds = args.isEmpty() ? 0 : args.takeFirst().toInt();
    QList<int> sizes{1, 100};
    QString baseline;
    bool withMac = false;
    bool warm = false;
    QStringList prefix;
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        // Options with a value also require that an argument is left, so "--sizes" at the very end
        // falls through to the unknown option error.
        if (option == QLatin1String("--sizes") && !args.isEmpty()) {
            sizes.clear();
            for (const QString &s : args.takeFirst().split(','))
                sizes << s.toInt();
        } else if (option == QLatin1String("--baseline") && !args.isEmpty()) {
            // Made absolute because posix_spawnp looks up a name without a slash in PATH instead
            // of the current directory.
            baseline = QFileInfo(args.takeFirst()).absoluteFilePath();
        } else if (option == QLatin1String("--prefix") && !args.isEmpty()) {
            // Split at spaces with no regard to quotes, so no single argument of the prefix can
            // contain a space.
            prefix = args.takeFirst().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        } else if (option == QLatin1String("--warm")) {
            warm = true;
        } else if (option == QLatin1String("--with-mac")) {
            withMac = true;
        } else {
            qFatal("unknown option %s", qPrintable(option));
        }
    }
    if (rounds <= 0) {
        std::fprintf(stderr,
                     "usage: upload_fresh ROUNDS [--sizes 1,100] [--baseline PATH] [--with-mac] [--warm] [--prefix 'COMMAND ARGS']\n");
        return 2;
    }
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (openssl.isEmpty() || curl.isEmpty())
        qFatal("openssl and curl are needed");

    World world;
    QTemporaryDir dir;
    // Hex, as both upload_once and openssl take it on the command line. All contestants and rounds
    // share this key; the IV is only for openssl enc.
    const QByteArray key = tolvic::secureRandomBytes(32).toHex();
    const QByteArray iv = tolvic::secureRandomBytes(16).toHex();
    // The plaintexts are written once, before the rounds, so creating them is in no timing and all
    // contestants of a size read the same file.
    std::map<int, QString> plain;
    for (int mib : sizes)
        plain[mib] = plainFile(dir, sizeOf(mib));

    std::map<int, std::vector<Contestant>> results;
    // The reference must stay last in each list: the warm runs and the ratios below stop one short
    // of the end and take the last entry as the divisor.
    for (int mib : sizes) {
        std::vector<Contestant> &list = results[mib];
        list.push_back(
            {QStringLiteral("upload_once"), QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("upload_once"))});
        if (!baseline.isEmpty())
            list.push_back({QStringLiteral("baseline"), baseline});
        list.push_back({withMac ? QStringLiteral("openssl enc + dgst + curl -T") : QStringLiteral("openssl enc + curl -T"), QString()});
    }

    const QString blob = dir.filePath(QStringLiteral("blob"));
    const QString loadBefore = loadAverage();
    for (int round = 0; round < rounds; ++round) {
        for (int mib : sizes) {
            std::vector<Contestant> &list = results[mib];
            std::vector<double> roundWall(list.size()), roundCpu(list.size());
            for (size_t k = 0; k < list.size(); ++k) {
                // Shifts the starting contestant by one per round, so that none always runs first.
                // With three, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
                const size_t i = (k + static_cast<size_t>(round)) % list.size();
                Contestant &c = list[i];
                const QString url = world.uploadAddress();
                double wall = 0;
                double cpu = 0;
                if (!c.program.isEmpty()) {
                    const Run run = spawnAndWait(prefix + QStringList{c.program, QString::fromLatin1(key), plain[mib], blob, url});
                    // Eleven fields: the start time added by spawnAndWait, then the ten that
                    // upload_once prints. These are three clock readings (1 to 3), the status (4),
                    // three CPU times (5 to 7) and three page fault counts (8 to 10).
                    const QList<QByteArray> t = run.output.trimmed().split(' ');
                    if (run.exitCode != 0 || t.size() != 11)
                        qFatal("%s failed (exit %d): %s", qPrintable(c.program), run.exitCode, run.output.constData());
                    wall = run.wallMs;
                    cpu = run.cpuMs;
                    // Nanoseconds to milliseconds. A start of 5000000000 and an entry into main at
                    // 5012000000 give 12 ms from start to main.
                    const double started = t[0].toDouble() / 1e6;
                    c.toMain.push_back(t[1].toDouble() / 1e6 - started);
                    c.encrypt.push_back((t[2].toDouble() - t[1].toDouble()) / 1e6);
                    c.upload.push_back((t[3].toDouble() - t[2].toDouble()) / 1e6);
                    // From reading the answer until spawnAndWait had reaped the process, which
                    // only the parent can measure.
                    c.exit.push_back(started + run.wallMs - t[3].toDouble() / 1e6);
                    // The CPU clock of a process starts at zero, so the first reading is already
                    // the cost of getting to main and needs nothing subtracted.
                    c.cpuToMain.push_back(t[5].toDouble() / 1e6);
                    c.cpuEncrypt.push_back((t[6].toDouble() - t[5].toDouble()) / 1e6);
                    c.cpuUpload.push_back((t[7].toDouble() - t[6].toDouble()) / 1e6);
                    c.cpuExit.push_back(run.cpuMs - t[7].toDouble() / 1e6);
                    c.faultsToMain.push_back(t[8].toDouble());
                    c.faultsEncrypt.push_back(t[9].toDouble() - t[8].toDouble());
                    c.faultsUpload.push_back(t[10].toDouble() - t[9].toDouble());
                } else {
                    const Run enc = spawnAndWait({openssl, QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                                                  QString::fromLatin1(key), QStringLiteral("-iv"), QString::fromLatin1(iv),
                                                  QStringLiteral("-in"), plain[mib], QStringLiteral("-out"), blob});
                    // The reference's totals add up the times of its processes one by one, so the
                    // bookkeeping between them here isn't counted.
                    wall += enc.wallMs;
                    cpu += enc.cpuMs;
                    c.refEncrypt.push_back(enc.wallMs);
                    if (enc.exitCode != 0)
                        qFatal("openssl enc failed");
                    if (withMac) {
                        // Reads the encrypted file that openssl enc has just written. The digest
                        // it prints is not used, only its time and exit status.
                        const Run mac =
                            spawnAndWait({openssl, QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-mac"),
                                          QStringLiteral("HMAC"), QStringLiteral("-macopt"), QStringLiteral("hexkey:") + key, blob});
                        wall += mac.wallMs;
                        cpu += mac.cpuMs;
                        c.refMac.push_back(mac.wallMs);
                        if (mac.exitCode != 0)
                            qFatal("openssl dgst failed");
                    }
                    // Without "Expect: 100-continue" (no round trip before the body), the program's headers.
                    const Run put =
                        spawnAndWait({curl, QStringLiteral("--silent"), QStringLiteral("--output"), QStringLiteral("/dev/null"),
                                      QStringLiteral("--write-out"), QStringLiteral("%{http_code}"), QStringLiteral("--header"),
                                      QStringLiteral("Expect:"), QStringLiteral("--header"),
                                      QStringLiteral("x-goog-content-length-range: 1,104857600"), QStringLiteral("--header"),
                                      QStringLiteral("Content-Type: application/octet-stream"), QStringLiteral("-T"), blob, url});
                    wall += put.wallMs;
                    cpu += put.cpuMs;
                    c.refPut.push_back(put.wallMs);
                    // The output is the start time, a space and curl's status code, as in
                    // "5000000000 200", so the code is field 1. If it is missing, value gives an
                    // empty text, which becomes 0 and fails the check.
                    const int status = put.output.split(' ').value(1).toInt();
                    if (put.exitCode != 0 || status < 200 || status >= 300)
                        qFatal("curl failed (exit %d): %s", put.exitCode, put.output.constData());
                }
                // Removed after the timing, so that the next contestant creates the file anew
                // instead of overwriting this one's.
                QFile::remove(blob);
                c.wall.push_back(wall);
                c.cpu.push_back(cpu);
                // Stored by place in the list, not by order of running, so the last element is the
                // reference's whatever the rotation.
                roundWall[i] = wall;
                roundCpu[i] = cpu;
            }
            // Runs after the round's timed contestants and leaves out the reference. Two addresses
            // make upload_once send the file twice in one process; the prefix is not applied here,
            // and the totals in wall and cpu stay untouched.
            for (size_t i = 0; warm && i + 1 < list.size(); ++i) {
                Contestant &c = list[i];
                const Run run =
                    spawnAndWait({c.program, QString::fromLatin1(key), plain[mib], blob, world.uploadAddress(), world.uploadAddress()});
                QFile::remove(blob);
                // One line per upload. Trimming drops the final newline, which would otherwise add
                // an empty third line and fail the check.
                const QList<QByteArray> lines = run.output.trimmed().split('\n');
                if (run.exitCode != 0 || lines.size() != 2)
                    qFatal("%s failed (exit %d): %s", qPrintable(c.program), run.exitCode, run.output.constData());
                // The first line carries the benchmark's start time in front.
                const QList<QByteArray> a = lines[0].split(' ').mid(1);
                // The second line has no start time in front, so a and b share the same positions,
                // each one lower than in the timed runs: clock readings 0 to 2, status 3, CPU
                // times 4 to 6, page faults 7 to 9.
                const QList<QByteArray> b = lines[1].split(' ');
                c.firstEncrypt.push_back((a[1].toDouble() - a[0].toDouble()) / 1e6);
                c.firstUpload.push_back((a[2].toDouble() - a[1].toDouble()) / 1e6);
                c.firstCpuEncrypt.push_back((a[5].toDouble() - a[4].toDouble()) / 1e6);
                c.firstCpuUpload.push_back((a[6].toDouble() - a[5].toDouble()) / 1e6);
                // The second upload's own readings, which upload_once takes anew after the first,
                // so nothing of the first is in them.
                c.warmEncrypt.push_back((b[1].toDouble() - b[0].toDouble()) / 1e6);
                c.warmUpload.push_back((b[2].toDouble() - b[1].toDouble()) / 1e6);
                c.warmCpuEncrypt.push_back((b[5].toDouble() - b[4].toDouble()) / 1e6);
                c.warmCpuUpload.push_back((b[6].toDouble() - b[5].toDouble()) / 1e6);
                // From the beginning to the answer, so encryption and upload are counted together
                // here.
                c.firstFaults.push_back(a[9].toDouble() - a[7].toDouble());
                c.warmFaults.push_back(b[9].toDouble() - b[7].toDouble());
            }
            // Has to wait until the whole round is done, as the rotation may run the reference
            // last. Dividing within a round, such as 120 ms by 100 ms for 1.2, compares runs made
            // close together, so slow drift of the machine largely cancels out.
            for (size_t i = 0; i + 1 < list.size(); ++i) {
                list[i].ratio.push_back(roundWall[i] / roundWall.back());
                list[i].cpuRatio.push_back(roundCpu[i] / roundCpu.back());
            }
        }
    }
    const QString loadAfter = loadAverage();

    std::printf("%d rounds; load average before %s, after %s\n", rounds, qPrintable(loadBefore), qPrintable(loadAfter));
    for (int mib : sizes) {
        std::printf("\n%d MiB (%lld bytes): median [min-max] over the rounds, ms\n", mib, static_cast<long long>(sizeOf(mib)));
        for (const Contestant &c : results[mib]) {
            std::printf("  %-30s wall %s  CPU %s", qPrintable(c.name), qPrintable(figure(c.wall)), qPrintable(figure(c.cpu)));
            // The median of the per-round ratios, which can differ from the ratio of the two
            // medians printed before it.
            if (!c.ratio.empty())
                std::printf("  ratio to the reference: wall %s CPU %s", qPrintable(figure(c.ratio)), qPrintable(figure(c.cpuRatio)));
            std::printf("\n");
            if (!c.toMain.empty()) {
                std::printf("  %-30s wall: start to main %s, encryption %s, upload %s, exit %s\n", "", qPrintable(figure(c.toMain)),
                            qPrintable(figure(c.encrypt)), qPrintable(figure(c.upload)), qPrintable(figure(c.exit)));
                std::printf("  %-30s CPU:  start to main %s, encryption %s, upload %s, exit %s\n", "", qPrintable(figure(c.cpuToMain)),
                            qPrintable(figure(c.cpuEncrypt)), qPrintable(figure(c.cpuUpload)), qPrintable(figure(c.cpuExit)));
                std::printf("  %-30s page faults: start to main %s, encryption %s, upload %s\n", "", qPrintable(figure(c.faultsToMain)),
                            qPrintable(figure(c.faultsEncrypt)), qPrintable(figure(c.faultsUpload)));
            }
            // Filled only with --warm. The difference between these two lines is what the first
            // use costs in a process.
            if (!c.warmEncrypt.empty()) {
                std::printf("  %-30s one process, first upload: encryption %s (CPU %s), upload %s (CPU %s), page faults %s\n", "",
                            qPrintable(figure(c.firstEncrypt)), qPrintable(figure(c.firstCpuEncrypt)), qPrintable(figure(c.firstUpload)),
                            qPrintable(figure(c.firstCpuUpload)), qPrintable(figure(c.firstFaults)));
                std::printf("  %-30s one process, second upload: encryption %s (CPU %s), upload %s (CPU %s), page faults %s\n", "",
                            qPrintable(figure(c.warmEncrypt)), qPrintable(figure(c.warmCpuEncrypt)), qPrintable(figure(c.warmUpload)),
                            qPrintable(figure(c.warmCpuUpload)), qPrintable(figure(c.warmFaults)));
            }
            // Only the reference has these. Without --with-mac the middle figure is "-", since no
            // digest was run.
            if (!c.refPut.empty())
                std::printf("  %-30s openssl enc %s, openssl dgst %s, curl -T %s\n", "", qPrintable(figure(c.refEncrypt)),
                            qPrintable(figure(c.refMac)), qPrintable(figure(c.refPut)));
        }
    }
    return 0;
}
