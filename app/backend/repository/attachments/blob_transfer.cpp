#include "backend/repository/attachments/blob_transfer.h"

#include "backend/crypto/blob_stream.h"
#include "backend/graphql/server_address.h"
#include "backend/platform/private_files.h"
#include "backend/server_exceptions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <atomic>
#include <cctype>
#include <memory>

namespace tolvic {

namespace {

// How much of a reply may wait unread; the socket is throttled beyond it.
constexpr qint64 kReadBuffer = 1024 * 1024;

QNetworkRequest blobRequest(const QUrl &url, std::chrono::milliseconds idle)
{
    if (!url.isValid() || !isAllowedServerAddress(url))
        throw TextException(QStringLiteral("Refused blob address"));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(idle.count()));
    return request;
}

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

// What the reply's signal handlers and the awaiting coroutine share.
struct Download {
    std::unique_ptr<BlobDecryptor> decryptor;
    std::unique_ptr<QSaveFile> file;
    QByteArray chunk;
    QByteArray plain;
    std::exception_ptr error;
    bool statusChecked = false;
};

void checkStatus(QNetworkReply *reply, Download &d)
{
    if (d.statusChecked)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    d.statusChecked = true;
    if (status.toInt() >= 400)
        throw TextException(QStringLiteral("Blob download answered HTTP %1").arg(status.toInt()));
}

void drain(QNetworkReply *reply, Download &d)
{
    checkStatus(reply, d);
    if (!d.statusChecked)
        return;
    // One buffer for the whole transfer: a fresh one per read would fault its pages in again.
    if (d.chunk.size() != kReadBuffer)
        d.chunk.resize(kReadBuffer);
    for (;;) {
        const qint64 n = reply->read(d.chunk.data(), d.chunk.size());
        if (n <= 0)
            break;
        d.plain.resize(0);
        d.decryptor->update(d.chunk.constData(), n, d.plain);
        if (d.file->write(d.plain) != d.plain.size())
            throw FileSystemException(QStringLiteral("Could not write ") + d.file->fileName());
    }
}

// ---- uploads ----
//
// Qt's network layer takes an upload body from the calling thread 16 KiB at a time (its HTTP thread
// asks, the calling thread reads and posts the piece back), two thread wake-ups per piece: 12,800
// for a blob of 100 MiB, which made a PUT take twice as long as curl's. An upload therefore runs
// on a thread of its own with one socket: the request head, then the file piece by piece as the
// socket takes them (without Nagle's delay for the last small segment), then the answer's status
// line and headers. The connection is closed afterwards (no reuse), redirects are answered as
// their status (not followed), and a server that answers before the body is complete (a refusal)
// ends the upload with that answer.
//
// A piece is small and read only once the socket has taken the one before: fresh memory costs a
// page fault per 4 KiB on first use, which made the buffers (a 1 MiB piece and as much again in
// the socket's own write buffer) a fixed cost of every first upload in a process larger than the
// PUT of a 1 MiB file itself. A plain connection's socket is unbuffered, so a piece goes from
// the file's buffer straight to the kernel; Qt keeps only what the kernel did not take yet.

constexpr qint64 kUploadPiece = 64 * 1024;
// Longest single wait, so that a cancelled or abandoned upload stops soon.
constexpr int kWaitSliceMs = 100;
// An answer's status line and headers larger than this are not an answer.
constexpr qsizetype kMaxAnswerHead = 64 * 1024;

std::atomic<bool> g_transfersStopping{false};

QThreadPool *transferPool()
{
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(4);
        // Uploads still running when the application ends stop at their next look; the pool then
        // waits for them (a few tenths of a second at most).
        qAddPostRoutine([] {
            g_transfersStopping = true;
            transferPool()->waitForDone();
        });
        return made;
    }();
    return pool;
}

struct UploadJob {
    QUrl url;
    QString path;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::chrono::milliseconds idle{0};
    QNetworkProxy proxy;
    std::atomic<bool> cancelled{false};
    int status = 0;
    std::exception_ptr error;
};

struct CancelOnExit {
    std::shared_ptr<UploadJob> job;
    ~CancelOnExit() { job->cancelled = true; }
};

// RFC 9110 token characters.
bool isHeaderToken(const QByteArray &name)
{
    static const QByteArray extra("!#$%&'*+-.^_`|~");
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || extra.contains(c)))
            return false;
    }
    return true;
}

// Visible characters, spaces and tabs: nothing that could end the header line.
bool isHeaderValue(const QByteArray &value)
{
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

QByteArray requestHead(const QUrl &url, qint64 length, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray head = "PUT " + target + " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded | QUrl::RemoveUserInfo).toLatin1()
                      + "\r\nContent-Length: " + QByteArray::number(length) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

// The status of a complete answer head ("HTTP/1.x NNN ..." up to the empty line); 0 while the
// head is incomplete. A head that is not HTTP fails.
int answerStatus(const QByteArray &received)
{
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0) {
        if (received.size() > kMaxAnswerHead)
            throw SocketException(QStringLiteral("No answer: the answer's head is too large"));
        return 0;
    }
    const QByteArray line = received.left(received.indexOf("\r\n"));
    const bool shaped = line.size() >= 12 && line.startsWith("HTTP/1.") && line[8] == ' '
                        && std::isdigit(static_cast<unsigned char>(line[9])) && std::isdigit(static_cast<unsigned char>(line[10]))
                        && std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ');
    if (!shaped)
        throw SocketException(QStringLiteral("No answer: the answer is not HTTP"));
    return line.mid(9, 3).toInt();
}

class Upload {
public:
    explicit Upload(UploadJob &job)
        : m_job(job)
    {
    }

    int run()
    {
        QFile file(m_job.path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemException(QStringLiteral("File not found: ") + m_job.path);
        const qint64 length = file.size();
        connect();
        m_socket->write(requestHead(m_job.url, length, m_job.headers));
        QByteArray piece(static_cast<qsizetype>(std::min(kUploadPiece, std::max<qint64>(length, 1))), Qt::Uninitialized);
        qint64 sent = 0;
        while (sent < length) {
            while (m_socket->bytesToWrite() > 0) {
                if (const int early = waitStep(WaitFor::written))
                    return early;
            }
            // Looked for before each piece: a store that refused the body and closed the connection
            // makes the next write fail, and the failed write drops the connection's unread answer.
            if (const int early = answerAlreadyThere())
                return early;
            const qint64 n = file.read(piece.data(), std::min<qint64>(piece.size(), length - sent));
            if (n <= 0)
                throw FileSystemException(QStringLiteral("Could not read ") + m_job.path);
            if (m_socket->write(piece.constData(), n) != n)
                throw SocketException(QStringLiteral("No answer: ") + m_socket->errorString());
            sent += n;
        }
        while (m_socket->bytesToWrite() > 0) {
            if (const int early = waitStep(WaitFor::written))
                return early;
        }
        for (;;) {
            if (const int status = waitStep(WaitFor::answer))
                return status;
        }
    }

private:
    enum class WaitFor { written, answer };

    void connect()
    {
        const bool encrypted = m_job.url.scheme().toLower() == QLatin1String("https");
        const quint16 port = static_cast<quint16>(m_job.url.port(encrypted ? 443 : 80));
        if (encrypted) {
            auto *ssl = new QSslSocket;
            m_socket.reset(ssl);
            prepare();
            ssl->connectToHostEncrypted(m_job.url.host(), port);
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            prepare();
            m_socket->connectToHost(m_job.url.host(), port, QIODevice::ReadWrite | QIODevice::Unbuffered);
        }
        m_lastProgress.start();
        for (;;) {
            checkGoOn();
            const bool ready = encrypted ? static_cast<QSslSocket *>(m_socket.get())->waitForEncrypted(kWaitSliceMs)
                                         : m_socket->waitForConnected(kWaitSliceMs);
            if (ready)
                break;
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                throw SocketException(QStringLiteral("No answer: ") + m_socket->errorString());
            checkIdle();
        }
        m_lastProgress.start();
    }

    void prepare()
    {
        m_socket->setProxy(m_job.proxy);
        // The body's last small segment goes out at once instead of waiting for the server's
        // (possibly delayed) acknowledgement of the one before.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

    // One bounded wait; answers the status once the server's answer head is complete (during the
    // body: an early answer), else 0.
    int waitStep(WaitFor what)
    {
        checkGoOn();
        const qint64 before = m_socket->bytesToWrite();
        const bool progressed =
            what == WaitFor::written ? m_socket->waitForBytesWritten(kWaitSliceMs) : m_socket->waitForReadyRead(kWaitSliceMs);
        if (const int status = answerAlreadyThere())
            return status;
        // (An unbuffered socket learns of the server's close only by reading, as above.)
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            throw SocketException(QStringLiteral("No answer: ") + m_socket->errorString());
        if (progressed || m_socket->bytesToWrite() < before) {
            m_lastProgress.start();
            return 0;
        }
        checkIdle();
        return 0;
    }

    // Reads what the server sent; answers the status of its complete answer head, else 0.
    int answerAlreadyThere()
    {
        if (!m_socket->isOpen())
            return answerStatus(m_answer);
        const QByteArray got = m_socket->readAll();
        if (!got.isEmpty()) {
            m_answer += got;
            m_lastProgress.start();
        }
        return answerStatus(m_answer);
    }

    void checkGoOn() const
    {
        if (m_job.cancelled || g_transfersStopping)
            throw SocketException(QStringLiteral("No answer: the upload was cancelled"));
    }

    void checkIdle() const
    {
        if (m_lastProgress.elapsed() >= m_job.idle.count())
            throw SocketException(QStringLiteral("No answer: the upload stalled"));
    }

    UploadJob &m_job;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_answer;
    QElapsedTimer m_lastProgress;
};

void runUpload(UploadJob &job)
{
    try {
        job.status = Upload(job).run();
    } catch (...) {
        job.error = std::current_exception();
    }
}

} // namespace

QCoro::Task<int> putBlobFile(QNetworkAccessManager *network, QUrl url, QString path, QList<QPair<QByteArray, QByteArray>> headers,
                             std::chrono::milliseconds idle)
{
    if (!url.isValid() || !isAllowedServerAddress(url))
        throw TextException(QStringLiteral("Refused blob address"));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw TextException(QStringLiteral("Refused blob address"));
    for (const auto &[name, value] : headers) {
        if (!isHeaderToken(name) || !isHeaderValue(value))
            throw TextException(QStringLiteral("Refused header for a blob upload"));
    }
    if (!QFileInfo(path).isFile())
        throw FileSystemException(QStringLiteral("File not found: ") + path);

    auto job = std::make_shared<UploadJob>();
    job->url = std::move(url);
    job->path = std::move(path);
    job->headers = std::move(headers);
    job->idle = idle;
    job->proxy = network ? network->proxy() : QNetworkProxy(QNetworkProxy::DefaultProxy);
    // Abandoned with this coroutine (its owner went away): the transfer stops at its next look.
    const CancelOnExit cancelOnExit{job};
    QFuture<void> running = QtConcurrent::run(transferPool(), [job] { runUpload(*job); });
    co_await running;
    if (job->error)
        std::rethrow_exception(job->error);
    const int code = job->status;
    co_return code;
}

QCoro::Task<> getBlobToFile(QNetworkAccessManager *network, QUrl url, QString targetPath, QByteArray aesKey, QByteArray hmacKey,
                            std::chrono::milliseconds idle)
{
    const QNetworkRequest request = blobRequest(url, idle);
    auto d = std::make_shared<Download>();
    d->decryptor = std::make_unique<BlobDecryptor>(aesKey, hmacKey);
    // Written beside the target and renamed into place by commit(); dropped unless committed.
    d->file = std::make_unique<QSaveFile>(targetPath);
    if (!d->file->open(QIODevice::WriteOnly))
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath + QStringLiteral(": ") + d->file->errorString());

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network->get(request));
    reply->setReadBufferSize(kReadBuffer);
    QNetworkReply *raw = reply.get();
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, d] {
        if (d->error)
            return;
        try {
            drain(raw, *d);
        } catch (...) {
            d->error = std::current_exception();
            raw->abort();
        }
    });
    QPointer<QNetworkReply> watched = raw;
    if (!reply->isFinished())
        co_await qCoro(watched.data()).waitForFinished();
    if (d->error)
        std::rethrow_exception(d->error);
    drain(raw, *d);
    if (!d->statusChecked)
        throw SocketException(QStringLiteral("No answer: ") + reply->errorString());
    if (reply->error() != QNetworkReply::NoError)
        throw SocketException(QStringLiteral("Blob download failed: ") + reply->errorString());
    d->plain.resize(0);
    d->decryptor->finish(d->plain);
    if (d->file->write(d->plain) != d->plain.size())
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath);
    if (!d->file->commit())
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath + QStringLiteral(": ") + d->file->errorString());
    PrivateFiles::restrictFile(targetPath);
}

} // namespace tolvic
