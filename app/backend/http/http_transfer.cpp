/*
 * Runs GET and PUT requests on one shared network manager and turns each reply into a status and
 * body, or an exception. Each call builds a request, starts it and awaits finish, which enforces
 * the deadline and an optional body limit by aborting the reply. Releasing the network ends what
 * is still running and clears the shared slot, so the next call makes a new manager.
 */
#include "backend/http/http_transfer.h"

#include "backend/server_exceptions.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace tolvic {

namespace {

// A QPointer, so the slot reads null once the application object has deleted the manager as its
// child.
QPointer<QNetworkAccessManager> &networkSlot()
{
    static QPointer<QNetworkAccessManager> manager;
    return manager;
}

QNetworkAccessManager &network()
{
    // Transfers run on the UI event loop; the manager goes at releaseHttpNetwork, or else with
    // the application object.
    QPointer<QNetworkAccessManager> &manager = networkSlot();
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

QNetworkRequest plainRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// Waits for the reply and takes ownership of it. An abort ends the wait just as a normal finish
// does, so the two shared flags record the cause and are checked before the status. A negative
// maxBodyBytes means no limit.
QCoro::Task<HttpResponse> finish(QPointer<QNetworkReply> reply, std::chrono::milliseconds timeout, qint64 maxBodyBytes = -1)
{
    auto timedOut = std::make_shared<bool>(false);
    auto tooLarge = std::make_shared<bool>(false);
    if (maxBodyBytes >= 0) {
        QObject::connect(reply.data(), &QNetworkReply::downloadProgress, reply.data(),
                         [reply, tooLarge, maxBodyBytes](qint64 received, qint64 total) {
                             // total is the announced length, or -1 when unknown: with a limit of
                             // 1000, an announced 5000 aborts at the first progress report.
                             if ((received > maxBodyBytes || total > maxBodyBytes) && reply && !*tooLarge) {
                                 *tooLarge = true;
                                 reply->abort();
                             }
                         });
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.data(), [reply, timedOut] {
        *timedOut = true;
        // The flag is set first because abort emits finished before it returns.
        if (reply)
            reply->abort();
    });
    deadline.start(timeout);
    if (!reply->isFinished())
        co_await qCoro(reply.data()).waitForFinished();
    deadline.stop();
    // The reply may have been destroyed during the wait.
    if (!reply)
        throw SocketException(QStringLiteral("Connection closed"));
    // deleteLater, because this coroutine may be running inside a signal of the same reply.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(reply.data(), [](QNetworkReply *r) { r->deleteLater(); });
    if (*timedOut)
        throw TimeoutException(QStringLiteral("The transfer did not finish in time"));
    if (*tooLarge)
        throw SocketException(QStringLiteral("The answer is too large"));
    const QVariant status = owned->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status such as 404 is still an answer; only a reply without any status fails here.
    if (!status.isValid())
        throw SocketException(QStringLiteral("No answer: ") + owned->errorString());
    HttpResponse response;
    response.status = status.toInt();
    response.body = owned->readAll();
    if (maxBodyBytes >= 0 && response.body.size() > maxBodyBytes)
        throw SocketException(QStringLiteral("The answer is too large"));
    co_return response;
}

} // namespace

QCoro::Task<HttpResponse> httpGet(QUrl url, std::chrono::milliseconds timeout)
{
    QPointer<QNetworkReply> reply = network().get(plainRequest(url));
    HttpResponse response = co_await finish(reply, timeout);
    co_return response;
}

QCoro::Task<HttpResponse> httpGet(QUrl url, HttpHeaders headers, qint64 maxBodyBytes, std::chrono::milliseconds timeout)
{
    QNetworkRequest request = plainRequest(url);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QPointer<QNetworkReply> reply = network().get(request);
    HttpResponse response = co_await finish(reply, timeout, maxBodyBytes);
    co_return response;
}

void releaseHttpNetwork()
{
    QNetworkAccessManager *manager = networkSlot().data();
    if (!manager)
        return;
    // Cleared before aborting, so that a transfer started by a resumed coroutine gets a new
    // manager instead of the one being deleted.
    networkSlot() = nullptr;
    // An aborted reply finishes at once; the transfer waiting for it resumes through a call posted
    // to the reply, delivered here before the reply goes with the manager.
    for (QNetworkReply *reply : manager->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly)) {
        reply->abort();
        QCoreApplication::sendPostedEvents(reply, QEvent::MetaCall);
    }
    delete manager;
}

QCoro::Task<HttpResponse> httpPut(QUrl url, QByteArray body, HttpHeaders headers, std::chrono::milliseconds timeout)
{
    QNetworkRequest request = plainRequest(url);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QPointer<QNetworkReply> reply = network().put(request, body);
    HttpResponse response = co_await finish(reply, timeout);
    co_return response;
}

} // namespace tolvic
