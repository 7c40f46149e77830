/*
 * Answers HTTP requests for the call page from one listener shared by the whole process.
 * ensureStarted opens the listener and records server, token and URL together; serve then gathers
 * each connection's bytes until the blank line that ends a request head, and _handleRequest turns
 * that head into a complete response. A connection gets one answer and is then closed. stop clears
 * the shared state, so the next start has a new port and a new token.
 */
#include "ui/call/call_asset_server.h"

#include "backend/crypto/secure_random.h"
#include "backend/logger.h"
#include "backend/text_exception.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace tolvic {

namespace {

// The three members are filled together after a successful listen and cleared together by stop. A
// null server means nothing is listening.
struct ServerState {
    QTcpServer *server = nullptr;
    std::optional<QString> url;
    QString token;
};

ServerState &state()
{
    static ServerState current;
    return current;
}

// The full list of names that can be served. A request must match an entry exactly, so a path such
// as "../x" never reaches loadAsset.
const QStringList kFiles = {QStringLiteral("index.html"), QStringLiteral("call.js"), QStringLiteral("call.css")};

QByteArray statusOnly(int status, const char *reason)
{
    return QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status) + ' ' + reason
           + QByteArrayLiteral("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

QByteArray loadAsset(const QString &name)
{
    // The ":/" prefix reads from the resources built into the program, not from disk. The
    // exception for a missing file becomes a 500 answer in _handleRequest.
    QFile file(QStringLiteral(":/assets/call/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw TextException(QStringLiteral("The call page file is missing: ") + name);
    return file.readAll();
}

} // namespace

QString CallAssetServer::_randomToken()
{
    const QByteArray bytes = secureRandomBytes(16);
    return QString::fromLatin1(bytes.toHex());
}

QString CallAssetServer::_contentTypeFor(const QString &name)
{
    if (name.endsWith(QLatin1String(".html")))
        return QStringLiteral("text/html; charset=utf-8");
    if (name.endsWith(QLatin1String(".js")))
        return QStringLiteral("application/javascript; charset=utf-8");
    if (name.endsWith(QLatin1String(".css")))
        return QStringLiteral("text/css; charset=utf-8");
    return QStringLiteral("application/octet-stream");
}

QCoro::Task<QString> CallAssetServer::ensureStarted()
{
    ServerState &current = state();
    // Nothing suspends between this check and the assignments below, so two callers cannot both
    // start a server.
    if (current.server && current.url) {
        const QString url = *current.url;
        co_return url;
    }
    const QString token = _randomToken();
    auto *server = new QTcpServer();
    // The shared state is still untouched here, so a failed listen leaves nothing behind.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        const QString error = server->errorString();
        delete server;
        throw TextException(QStringLiteral("The call asset server could not listen: ") + error);
    }
    current.server = server;
    current.token = token;
    current.url = QStringLiteral("http://127.0.0.1:%1/%2/index.html").arg(server->serverPort()).arg(token);
    QObject::connect(server, &QTcpServer::newConnection, server, [server] {
        while (QTcpSocket *socket = server->nextPendingConnection())
            serve(socket);
    });
    QObject::connect(server, &QTcpServer::acceptError, server, [server](QAbstractSocket::SocketError) {
        logger().w(QStringLiteral("Call asset server error"), server->errorString());
    });
    logger().d(QStringLiteral("Call asset server listening on ") + *current.url);
    const QString url = *current.url;
    co_return url;
}

void CallAssetServer::stop()
{
    ServerState &current = state();
    // Its connections are its children and go with it.
    delete std::exchange(current.server, nullptr);
    current.url.reset();
    current.token.clear();
}

void CallAssetServer::serve(QTcpSocket *socket)
{
    // As a child of the socket, the timer is deleted with it and cannot fire on a dead connection.
    auto *timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    QObject::connect(timeout, &QTimer::timeout, socket, [socket] { socket->abort(); });
    timeout->start(kHeadTimeout);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // An error can leave the socket unconnected without a disconnected signal, so it is released
    // here too. A second deleteLater is harmless.
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, timeout] {
        // Bytes that arrive after the answer are read and thrown away, so that they neither pile
        // up nor cause a second answer.
        if (socket->property("answered").toBool()) {
            socket->readAll();
            return;
        }
        // The pieces are joined before the search because the blank line itself may be split
        // between two reads.
        QByteArray head = socket->property("head").toByteArray() + socket->readAll();
        const qsizetype end = head.indexOf("\r\n\r\n");
        QByteArray answer;
        if (end < 0 && head.size() <= kMaxHeadBytes) {
            socket->setProperty("head", head);
            return;
        }
        // The four bytes of the blank line count towards the limit: an end at 16380 makes 16384
        // and passes, 16381 is refused.
        if (end < 0 || end + 4 > kMaxHeadBytes)
            answer = statusOnly(431, "Request Header Fields Too Large");
        else
            answer = _handleRequest(head.left(end));
        timeout->stop();
        socket->setProperty("answered", true);
        socket->setProperty("head", QVariant());
        socket->write(answer);
        // Closes only after the pending answer has been written, so it is not cut short.
        socket->disconnectFromHost();
    });
}

QByteArray CallAssetServer::_handleRequest(const QByteArray &head)
{
    return _handleRequest(head, state().token);
}

QByteArray CallAssetServer::_handleRequest(const QByteArray &head, const QString &token)
{
    try {
        const qsizetype lineEnd = head.indexOf("\r\n");
        const QByteArray requestLine = lineEnd < 0 ? head : head.left(lineEnd);
        const QList<QByteArray> parts = requestLine.split(' ');
        if (parts.size() != 3 || !parts[1].startsWith('/'))
            return statusOnly(400, "Bad Request");
        const bool isHead = parts[0] == "HEAD";
        // Query and fragment are cut before percent-decoding, so an encoded "%3F" stays part of
        // the name. "/abc/call.js?v=2" gives the segments "abc" and "call.js".
        QByteArray target = parts[1];
        const qsizetype query = target.indexOf('?');
        if (query >= 0)
            target.truncate(query);
        const qsizetype fragment = target.indexOf('#');
        if (fragment >= 0)
            target.truncate(fragment);
        QStringList segments;
        for (const QByteArray &segment : target.mid(1).split('/'))
            segments.append(QUrl::fromPercentEncoding(segment));
        // The token is empty once the server has stopped. Without the isEmpty check,
        // "//index.html" would match it with its empty first segment.
        if (segments.size() < 2 || token.isEmpty() || segments.first() != token)
            return statusOnly(404, "Not Found");
        const QString name = segments.mid(1).join(QLatin1Char('/'));
        if (!kFiles.contains(name))
            return statusOnly(404, "Not Found");
        const QByteArray body = loadAsset(name);
        // Content-Length is the size of the file for HEAD as well, although the body is then left
        // out.
        QByteArray answer = QByteArrayLiteral("HTTP/1.1 200 OK\r\ncontent-type: ") + _contentTypeFor(name).toLatin1()
                            + QByteArrayLiteral("\r\ncache-control: no-store\r\nContent-Length: ") + QByteArray::number(body.size())
                            + QByteArrayLiteral("\r\nConnection: close\r\n\r\n");
        if (!isHead)
            answer += body;
        return answer;
    } catch (...) {
        logger().w(QStringLiteral("Failed serving call asset"), describeException(std::current_exception()));
        return statusOnly(500, "Internal Server Error");
    }
}

} // namespace tolvic
