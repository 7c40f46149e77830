// One attachment upload in a process of its own, as the program's first upload after its start:
// the file encrypted into a blob file (encryptFileToBlob) and PUT to a signed address
// (putBlobFile), then the process ends. bench/upload_fresh runs it against `openssl enc` +
// `curl -T` of the same file to the same server.
//
//   upload_once KEY_HEX PLAIN_FILE BLOB_FILE URL [URL...]
//
// Exit status 0 when the store took the blob(s). On standard output, per upload, one line: the
// monotonic clock (ns) when the upload began (for the first: entering main), when the blob file was
// written and when the answer was read, then the status and the process's CPU time (ns, user and
// system) and its page faults at those three moments. With more addresses the same file is sent again to each: the
// later uploads show the cost of one in a warm process.

#include "support/run_task.h"

#include "backend/crypto/blob_stream.h"
#include "backend/platform/heap_settings.h"
#include "backend/repository/attachments/blob_transfer.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include <sys/resource.h>

namespace {

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long processFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

long long processCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    long long began = monotonicNs();
    long long beganCpu = processCpuNs();
    long beganFaults = processFaults();
    if (argc < 5) {
        std::fprintf(stderr, "usage: upload_once KEY_HEX PLAIN_FILE BLOB_FILE URL [URL...]\n");
        return 2;
    }
    // As the program's main does first.
    tolvic::configureHeapForLongRun();
    QCoreApplication app(argc, argv);
    // As in the program, the transfers' manager exists before the upload (it only gives the proxy).
    QNetworkAccessManager network;
    const QByteArray key = QByteArray::fromHex(argv[1]);
    const QString plain = QString::fromLocal8Bit(argv[2]);
    const QString blob = QString::fromLocal8Bit(argv[3]);
    try {
        int worst = 0;
        for (int i = 4; i < argc; ++i) {
            const QUrl url(QString::fromLocal8Bit(argv[i]));
            tolvic::encryptFileToBlob(plain, blob, key);
            const long long encrypted = monotonicNs();
            const long long encryptedCpu = processCpuNs();
            const long encryptedFaults = processFaults();
            const int status =
                tolvic::test::runSync(tolvic::putBlobFile(&network, url, blob,
                                                          {{QByteArray("x-goog-content-length-range"), QByteArray("1,104857600")},
                                                           {QByteArray("Content-Type"), QByteArray("application/octet-stream")}}));
            const long long answered = monotonicNs();
            const long long answeredCpu = processCpuNs();
            const long answeredFaults = processFaults();
            std::printf("%lld %lld %lld %d %lld %lld %lld %ld %ld %ld\n", began, encrypted, answered, status, beganCpu, encryptedCpu,
                        answeredCpu, beganFaults, encryptedFaults, answeredFaults);
            worst = std::max(worst, status);
            began = monotonicNs();
            beganCpu = processCpuNs();
            beganFaults = processFaults();
        }
        return worst < 300 ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "upload_once: %s\n", error.what());
        return 1;
    }
}
