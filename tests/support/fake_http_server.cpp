/*
 * Answers HTTP requests on a loopback port with whatever a replaceable handler returns, keeping
 * each request for the test to inspect. Bytes from each socket gather in that socket's own buffer
 * until a whole request is there; it is then parsed, recorded, passed to the handler and answered
 * on the same connection. An answer can hold back part of its body, which the test later releases
 * through sendMore(). Everything is driven by socket signals, so the event loop must run for
 * requests to be served.
 */
#include "support/fake_http_server.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace tolvic::test {

// With a repeated header the first one sent wins. An empty result may also mean a header sent with
// no value; hasHeader() tells the two apart.
QByteArray FakeHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool FakeHttpServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

FakeHttpServer::FakeHttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    m_handler = [](const Request &) { return json(R"({"data":null})"); };
    connect(m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
    // Port 0 lets the system pick a free port, which url() reads back.
    m_server->listen(QHostAddress::LocalHost, 0);
}

FakeHttpServer::~FakeHttpServer() = default;

QUrl FakeHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server->serverPort()).arg(path));
}

FakeHttpServer::Response FakeHttpServer::json(const QByteArray &body, int status)
{
    Response response;
    response.status = status;
    response.body = body;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return response;
}

qsizetype FakeHttpServer::sendMore(qsizetype bytes)
{
    // The disconnect handler clears this pointer, so a client that has gone away yields 0 here.
    if (!m_heldSocket)
        return 0;
    m_heldSocket->write(m_held.left(bytes));
    m_heldSocket->flush();
    m_held.remove(0, std::min(bytes, m_held.size()));
    return m_held.size();
}

void FakeHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.erase(socket);
            if (m_heldSocket == socket) {
                m_heldSocket = nullptr;
                m_held.clear();
            }
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read may bring part of a request or several, so loop until the buffer holds no complete
    // one.
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append(qMakePair(name, value));
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // The 4 is the blank-line separator: with headerEnd 50 and a 10-byte body, 64 bytes must
        // have arrived.
        if (buffer.size() < headerEnd + 4 + contentLength)
            return;
        request.body = buffer.mid(headerEnd + 4, contentLength);
        buffer.remove(0, headerEnd + 4 + contentLength);
        m_requests.push_back(request);

        const Response response = m_handler(request);
        if (response.closeConnection) {
            // abort() emits disconnected at once, which erases the entry `buffer` refers to, so
            // nothing may touch it afterwards.
            socket->abort();
            return;
        }
        if (response.noAnswer)
            continue;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
        for (const auto &[name, value] : response.headers)
            out += name + ": " + value + "\r\n";
        // Counts the full body even when part is held back: with 10 bytes and sendFirst 4, the
        // client reads 4 and waits for 6 more.
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        out += "Connection: keep-alive\r\n\r\n";
        if (response.sendFirst >= 0) {
            out += response.body.left(response.sendFirst);
            m_heldSocket = socket;
            m_held = response.body.mid(response.sendFirst);
        } else {
            out += response.body;
        }
        socket->write(out);
    }
}

} // namespace tolvic::test
