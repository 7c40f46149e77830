#include "backend/http/http_transfer.h"

#include "backend/server_exceptions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tolvic {

namespace {

// How long the manager's network thread is given, after the last transfer ended, to free what
// served it (it needs only to be scheduled once; this leaves room for a loaded machine).
constexpr std::chrono::milliseconds kNetworkThreadSettle{300};

QPointer<QNetworkAccessManager> &sharedManager()
{
    static QPointer<QNetworkAccessManager> manager;
    return manager;
}

// When the last transfer of any manager ended (invalid: none has yet).
QElapsedTimer &lastTransferEnd()
{
    static QElapsedTimer ended;
    return ended;
}

std::chrono::milliseconds settleLeft()
{
    const QElapsedTimer &ended = lastTransferEnd();
    if (!ended.isValid() || ended.hasExpired(kNetworkThreadSettle.count()))
        return std::chrono::milliseconds(0);
    return kNetworkThreadSettle - std::chrono::milliseconds(ended.elapsed());
}

QList<QPointer<QNetworkAccessManager>> &retiringManagers()
{
    static QList<QPointer<QNetworkAccessManager>> managers;
    return managers;
}

QNetworkAccessManager &network()
{
    // Transfers run on the UI event loop; the manager is closed when the event loop ends, and
    // otherwise goes with the application object.
    QPointer<QNetworkAccessManager> &manager = sharedManager();
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, manager.data(), &closeHttpTransfers);
    }
    return *manager;
}

QNetworkRequest plainRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QCoro::Task<HttpResponse> finish(QPointer<QNetworkReply> reply, std::chrono::milliseconds timeout, qint64 maxBodyBytes = -1)
{
    auto timedOut = std::make_shared<bool>(false);
    auto tooLarge = std::make_shared<bool>(false);
    if (maxBodyBytes >= 0) {
        QObject::connect(reply.data(), &QNetworkReply::downloadProgress, reply.data(), [reply, tooLarge, maxBodyBytes](qint64 received, qint64 total) {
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
        if (reply)
            reply->abort();
    });
    deadline.start(timeout);
    if (!reply->isFinished())
        co_await qCoro(reply.data()).waitForFinished();
    deadline.stop();
    noteTransferEnded();
    if (!reply)
        throw SocketException(QStringLiteral("Connection closed"));
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(reply.data(), [](QNetworkReply *r) { r->deleteLater(); });
    if (*timedOut)
        throw TimeoutException(QStringLiteral("The transfer did not finish in time"));
    if (*tooLarge)
        throw SocketException(QStringLiteral("The answer is too large"));
    const QVariant status = owned->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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

void closeHttpTransfers()
{
    QPointer<QNetworkAccessManager> manager = std::exchange(sharedManager(), nullptr);
    // Aborting ends each running transfer's coroutine, which deletes its reply later.
    const auto replies = manager ? manager->findChildren<QNetworkReply *>() : QList<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        if (reply->isRunning()) {
            reply->abort();
            noteTransferEnded();
        }
    }
    // Qt's network thread frees its part of a transfer without telling anyone: nothing to wait
    // for but the time it needs to run once.
    if (const auto left = settleLeft(); left.count() > 0) {
        QEventLoop settling;
        QTimer::singleShot(left, &settling, &QEventLoop::quit);
        settling.exec();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete manager.data();
    for (const QPointer<QNetworkAccessManager> &retiring : std::exchange(retiringManagers(), {}))
        delete retiring.data();
}

void noteTransferEnded()
{
    lastTransferEnd().start();
}

void retireNetworkManager(QNetworkAccessManager *manager)
{
    if (!manager)
        return;
    const auto left = settleLeft();
    const auto replies = manager->findChildren<QNetworkReply *>();
    const bool running = std::any_of(replies.begin(), replies.end(), [](QNetworkReply *reply) { return reply->isRunning(); });
    if (left.count() == 0 || running || !QCoreApplication::instance()) {
        delete manager;
        return;
    }
    QList<QPointer<QNetworkAccessManager>> &retiring = retiringManagers();
    retiring.removeAll(nullptr);
    retiring.append(manager);
    QTimer::singleShot(left, manager, &QObject::deleteLater);
    // Should the event loop end first, it goes with the others then.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, manager, &closeHttpTransfers);
}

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
