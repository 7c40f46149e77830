// Attachment transfers through the local API server: a file encrypted into a blob file and PUT to
// a signed address (encrypt + upload), and a blob fetched with GET and decrypted while it arrives
// into the target file (download + decrypt), at 1, 10 and 100 MiB. The same run measures OpenSSL's
// own rate for the work both directions cannot avoid, AES-256-CBC plus HMAC-SHA256 over a buffer
// in memory, so that the ratio does not depend on the machine. The upload address is asked for
// outside the timed part (one small GraphQL request per file).
//
// BM_FileWrite is the floor that no file-to-file transfer gets below: writing that many bytes to a
// fresh file of the temporary directory, from memory, in 1 MiB pieces.
//
// BM_PeakMemory100MiB sends and fetches one 100 MiB file and reports the process's peak resident
// memory above what it held before (freed heap is handed back and the high-water mark reset
// first; the server is another process and is not counted). Run it on its own
// (--benchmark_filter=PeakMemory): the other benchmarks leave large freed buffers behind.

#include "instruction_count.h"
#include "support/local_api_server.h"
#include "support/run_task.h"

#include "backend/crypto/blob_stream.h"
#include "backend/crypto/secure_random.h"
#include "backend/logger.h"
#include "backend/platform/heap_settings.h"
#include "backend/repository/attachments/blob_transfer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <chrono>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>

namespace tolvic {
namespace {

using test::runSync;

const QList<QPair<QByteArray, QByteArray>> kUploadHeaders = {
    {QByteArray("x-goog-content-length-range"), QByteArray("1,104857600")},
    {QByteArray("Content-Type"), QByteArray("application/octet-stream")},
};

// Largest size here is 100 MiB minus a little: the blob of a full 100 MiB would not fit the store.
qint64 sizeOf(std::int64_t mib)
{
    return mib == 100 ? 104857551 : mib * 1024 * 1024;
}

struct World {
    World()
    {
        if (!server.start())
            qFatal("local API server: %s", qPrintable(server.errorText()));
        server.seed(QJsonObject{
            {"companies", QJsonArray{QJsonObject{{"id", "co"}, {"name", "Co"}}}},
            {"users", QJsonArray{QJsonObject{{"id", "u1"}, {"email", "u1@b.test"}, {"password", "p"}},
                                 QJsonObject{{"id", "u2"}, {"email", "u2@b.test"}, {"password", "p"}}}},
            {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"userId", "u1"}, {"identityKey", "k1"}},
                                   QJsonObject{{"id", "d2"}, {"userId", "u2"}, {"identityKey", "k2"}}}},
            {"conversations",
             QJsonArray{QJsonObject{{"id", "c1"}, {"conversationType", "COUPLED"}, {"participants", QJsonArray{"u1", "u2"}}}}}});
        senderToken =
            server.mintTokens(QStringLiteral("u1"), QStringLiteral("d1"), 3600, 3600).value(QStringLiteral("accessToken")).toString();
        receiverToken =
            server.mintTokens(QStringLiteral("u2"), QStringLiteral("d2"), 3600, 3600).value(QStringLiteral("accessToken")).toString();
    }

    // One GraphQL request, answered synchronously.
    QJsonObject graphql(const QString &token, const QString &query)
    {
        QNetworkRequest request(server.graphqlUrl());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setRawHeader("authorization", ("Bearer " + token).toUtf8());
        QNetworkReply *reply = api.post(request, QJsonDocument(QJsonObject{{"query", query}}).toJson(QJsonDocument::Compact));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        if (!answer.value(QStringLiteral("errors")).toArray().isEmpty())
            qFatal("graphql: %s", QJsonDocument(answer).toJson().constData());
        return answer.value(QStringLiteral("data")).toObject();
    }

    // A fresh upload address and its blob id.
    std::pair<QUrl, QString> uploadAddress()
    {
        const QJsonObject data =
            graphql(senderToken, QStringLiteral("mutation { blobUploadUrl(BlobUploadUrlInput: {type: MESSAGE_attachment, "
                                                "conversationId: \"c1\", attachmentId: \"a%1\"}) { url blobId } }")
                                     .arg(++uploads));
        const QJsonObject answer = data.value(QStringLiteral("blobUploadUrl")).toObject();
        return {QUrl(answer.value(QStringLiteral("url")).toString()), answer.value(QStringLiteral("blobId")).toString()};
    }

    QUrl downloadAddress(const QString &blobId)
    {
        const QJsonObject data = graphql(
            receiverToken, QStringLiteral("mutation { blobDownloadUrl(BlobDownloadUrlInput: {blobId: \"%1\"}) { url } }").arg(blobId));
        return QUrl(data.value(QStringLiteral("blobDownloadUrl")).toObject().value(QStringLiteral("url")).toString());
    }

    // A file of `size` pseudo-random bytes, written in pieces (never whole in memory).
    QString plainFile(qint64 size)
    {
        const QString path = dir.filePath(QStringLiteral("plain-%1").arg(size));
        if (QFile::exists(path))
            return path;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray piece = secureRandomBytes(1024 * 1024);
        for (qint64 left = size; left > 0; left -= piece.size())
            file.write(piece.constData(), std::min<qint64>(left, piece.size()));
        return path;
    }

    // An uploaded blob of a plaintext of `size` bytes, made once per size.
    QString uploadedBlob(qint64 size)
    {
        auto found = blobs.find(size);
        if (found != blobs.end())
            return found->second;
        const QString blobPath = dir.filePath(QStringLiteral("blob"));
        encryptFileToBlob(plainFile(size), blobPath, key);
        const auto [url, blobId] = uploadAddress();
        if (runSync(putBlobFile(&network, url, blobPath, kUploadHeaders)) >= 300)
            qFatal("upload refused");
        blobs[size] = blobId;
        return blobId;
    }

    test::LocalApiServer server;
    QTemporaryDir dir;
    // As in the application, the GraphQL requests and the blob transfers go through managers of
    // their own, so a transfer never rides on a connection that just carried a GraphQL exchange.
    QNetworkAccessManager api;
    QNetworkAccessManager network;
    QString senderToken;
    QString receiverToken;
    QByteArray key = secureRandomBytes(32);
    int uploads = 0;
    std::map<qint64, QString> blobs;
};

World &world()
{
    static World w;
    return w;
}

void BM_EncryptAndUpload(benchmark::State &state)
{
    World &w = world();
    const qint64 size = sizeOf(state.range(0));
    const QString plain = w.plainFile(size);
    const QString blobPath = w.dir.filePath(QStringLiteral("upload-blob"));
    for (auto _ : state) {
        const auto [url, blobId] = w.uploadAddress();
        const auto start = std::chrono::steady_clock::now();
        encryptFileToBlob(plain, blobPath, w.key);
        const int status = runSync(putBlobFile(&w.network, url, blobPath, kUploadHeaders));
        const auto end = std::chrono::steady_clock::now();
        if (status >= 300)
            state.SkipWithError("upload refused");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The two halves of BM_EncryptAndUpload on their own: the cipher between files, and the PUT of a
// blob file already made.
void BM_UploadOnly(benchmark::State &state)
{
    World &w = world();
    const qint64 size = sizeOf(state.range(0));
    const QString plain = w.plainFile(size);
    const QString blobPath = w.dir.filePath(QStringLiteral("upload-blob"));
    encryptFileToBlob(plain, blobPath, w.key);
    for (auto _ : state) {
        const auto [url, blobId] = w.uploadAddress();
        const auto start = std::chrono::steady_clock::now();
        runSync(putBlobFile(&w.network, url, blobPath, kUploadHeaders));
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The reference for the PUT: curl (a separate process, started per upload) sending the same blob
// file to a fresh address of the same server, with the same headers.
void BM_CurlUpload(benchmark::State &state)
{
    World &w = world();
    const qint64 size = sizeOf(state.range(0));
    const QString plain = w.plainFile(size);
    const QString blobPath = w.dir.filePath(QStringLiteral("upload-blob"));
    encryptFileToBlob(plain, blobPath, w.key);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        state.SkipWithError("curl is not installed");
        return;
    }
    for (auto _ : state) {
        const auto [url, blobId] = w.uploadAddress();
        // No "Expect: 100-continue" round trip before the body.
        QStringList arguments{QStringLiteral("--silent"),    QStringLiteral("--output"),      QStringLiteral("/dev/null"),
                              QStringLiteral("--write-out"), QStringLiteral("%{http_code}"),  QStringLiteral("--header"),
                              QStringLiteral("Expect:"),     QStringLiteral("--upload-file"), blobPath};
        for (const auto &[name, value] : kUploadHeaders)
            arguments << QStringLiteral("--header") << QString::fromLatin1(name + ": " + value);
        arguments << url.toString();
        QProcess process;
        const auto start = std::chrono::steady_clock::now();
        process.start(curl, arguments);
        process.waitForFinished(-1);
        const auto end = std::chrono::steady_clock::now();
        if (process.readAllStandardOutput().toInt() >= 300)
            state.SkipWithError("upload refused");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_EncryptOnly(benchmark::State &state)
{
    World &w = world();
    const qint64 size = sizeOf(state.range(0));
    const QString plain = w.plainFile(size);
    const QString blobPath = w.dir.filePath(QStringLiteral("upload-blob"));
    for (auto _ : state) {
        bench::CountedRound counted;
        encryptFileToBlob(plain, blobPath, w.key);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_DownloadAndDecrypt(benchmark::State &state)
{
    World &w = world();
    const qint64 size = sizeOf(state.range(0));
    const QString blobId = w.uploadedBlob(size);
    const QString target = w.dir.filePath(QStringLiteral("downloaded"));
    const QByteArray key = w.key;
    for (auto _ : state) {
        const QUrl url = w.downloadAddress(blobId);
        const auto start = std::chrono::steady_clock::now();
        runSync(getBlobToFile(&w.network, url, target, key, key));
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// OpenSSL's rate for the cipher work of one direction, in memory: AES-256-CBC and HMAC-SHA256
// over the ciphertext (range(1): 1 encrypt, 0 decrypt).
void BM_OpenSslCbcHmac(benchmark::State &state)
{
    const qint64 size = sizeOf(state.range(0));
    const bool encrypt = state.range(1) == 1;
    const QByteArray key = secureRandomBytes(32);
    const QByteArray iv = secureRandomBytes(16);
    QByteArray in = secureRandomBytes(1024 * 1024).repeated(static_cast<int>((size + 1024 * 1024 - 1) / (1024 * 1024))).left(size);
    if (!encrypt)
        in.resize(size / 16 * 16 + 16, '\0');
    QByteArray out(in.size() + 32, Qt::Uninitialized);
    unsigned char mac[32];
    unsigned int macLength = 0;
    for (auto _ : state) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
        const auto *v = reinterpret_cast<const unsigned char *>(iv.constData());
        int n = 0;
        int total = 0;
        if (encrypt) {
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, v);
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                              reinterpret_cast<const unsigned char *>(in.constData()), static_cast<int>(in.size()));
            total = n;
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + total, &n);
            total += n;
            HMAC(EVP_sha256(), k, 32, reinterpret_cast<const unsigned char *>(out.constData()), static_cast<size_t>(total), mac,
                 &macLength);
        } else {
            HMAC(EVP_sha256(), k, 32, reinterpret_cast<const unsigned char *>(in.constData()), static_cast<size_t>(in.size()), mac,
                 &macLength);
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, v);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                              reinterpret_cast<const unsigned char *>(in.constData()), static_cast<int>(in.size()));
        }
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(mac);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The same work in pieces of 256 KiB that stay in the caches (AES-256-CBC of a piece, then the MAC
// of its ciphertext), as the file cipher does it: OpenSSL's best rate for a large file, where the
// whole-buffer form above runs from main memory.
void BM_OpenSslCbcHmacInPieces(benchmark::State &state)
{
    constexpr qsizetype kPiece = 256 * 1024;
    const qint64 size = sizeOf(state.range(0));
    const QByteArray key = secureRandomBytes(32);
    const QByteArray iv = secureRandomBytes(16);
    const QByteArray in = secureRandomBytes(kPiece);
    QByteArray out(kPiece + 16, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    unsigned char mac[32];
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    for (auto _ : state) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(iv.constData()));
        EVP_MAC_CTX *macCtx = EVP_MAC_CTX_new(hmac);
        EVP_MAC_init(macCtx, reinterpret_cast<const unsigned char *>(key.constData()), 32, params);
        int n = 0;
        for (qint64 left = size; left > 0; left -= kPiece) {
            EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char *>(in.constData()),
                              static_cast<int>(std::min<qint64>(left, kPiece)));
            EVP_MAC_update(macCtx, o, static_cast<size_t>(n));
        }
        EVP_EncryptFinal_ex(ctx, o, &n);
        EVP_MAC_update(macCtx, o, static_cast<size_t>(n));
        size_t macLength = 0;
        EVP_MAC_final(macCtx, mac, &macLength, sizeof mac);
        EVP_MAC_CTX_free(macCtx);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_free(hmac);
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_FileWrite(benchmark::State &state)
{
    World &w = world();
    const qint64 size = sizeOf(state.range(0));
    const QByteArray piece = secureRandomBytes(1024 * 1024);
    const QString path = w.dir.filePath(QStringLiteral("floor"));
    for (auto _ : state) {
        QFile::remove(path);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        for (qint64 left = size; left > 0; left -= piece.size())
            file.write(piece.constData(), std::min<qint64>(left, piece.size()));
        file.close();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

void BM_PeakMemory100MiB(benchmark::State &state)
{
    World &w = world();
    const qint64 size = sizeOf(100);
    const QString plain = w.plainFile(size);
    const QString blobPath = w.dir.filePath(QStringLiteral("peak-blob"));
    const QString target = w.dir.filePath(QStringLiteral("peak-target"));
    double above = 0;
    for (auto _ : state) {
        const auto [url, blobId] = w.uploadAddress();
        malloc_trim(0);
        const long idle = statusKiB("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5"; // resets VmHWM to the current RSS
        encryptFileToBlob(plain, blobPath, w.key);
        if (runSync(putBlobFile(&w.network, url, blobPath, kUploadHeaders)) >= 300)
            state.SkipWithError("upload refused");
        runSync(getBlobToFile(&w.network, w.downloadAddress(blobId), target, w.key, w.key));
        above = static_cast<double>(statusKiB("VmHWM:") - idle) / 1024.0;
    }
    state.counters["peak_MiB_above_idle"] = above;
}

} // namespace
} // namespace tolvic

BENCHMARK(tolvic::BM_OpenSslCbcHmac)->ArgsProduct({{1, 10, 100}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_OpenSslCbcHmacInPieces)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_UploadOnly)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_CurlUpload)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_EncryptOnly)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_FileWrite)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_EncryptAndUpload)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_DownloadAndDecrypt)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tolvic::BM_PeakMemory100MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The heap settings of the program (TOLVIC_BENCH_DEFAULT_HEAP=1: glibc's own, for comparison).
    if (qEnvironmentVariableIntValue("TOLVIC_BENCH_DEFAULT_HEAP") == 0)
        tolvic::configureHeapForLongRun();
    QCoreApplication app(argc, argv);
    tolvic::Logger::setLevel(tolvic::LogLevel::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
