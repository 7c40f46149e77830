#include "backend/repository/attachments/blob_transfer.h"

#include "backend/crypto/blob_stream.h"
#include "backend/graphql/server_address.h"
#include "backend/platform/private_files.h"
#include "backend/server_exceptions.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>

#include <qcoro/qcoronetworkreply.h>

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

} // namespace

QCoro::Task<int> putBlobFile(QNetworkAccessManager *network, QUrl url, QString path, QList<QPair<QByteArray, QByteArray>> headers,
                             std::chrono::milliseconds idle)
{
    QNetworkRequest request = blobRequest(url, idle);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    auto *file = new QFile(path);
    if (!QFileInfo(path).isFile() || !file->open(QIODevice::ReadOnly)) {
        delete file;
        throw FileSystemException(QStringLiteral("File not found: ") + path);
    }
    request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network->put(request, file));
    file->setParent(reply.get());
    QPointer<QNetworkReply> watched = reply.get();
    if (!reply->isFinished())
        co_await qCoro(watched.data()).waitForFinished();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw SocketException(QStringLiteral("No answer: ") + reply->errorString());
    const int code = status.toInt();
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
