// The call page's loopback server: only the token path and the three files, with their headers.
#include "ui/call/call_asset_server.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

// One parsed reply. A status of 0 means no complete header block arrived, so a failed exchange
// can't match an expected code. Header names are stored in lower case and values trimmed; a
// repeated header keeps its last value.
struct Answer {
    int status = 0;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

// Sends `request` as given and reads the whole answer.
Answer fetch(quint16 port, const QByteArray &request)
{
    // The server answers on this thread's event loop: the socket is driven by it too.
    QTcpSocket socket;
    QByteArray raw;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { raw += socket.readAll(); });
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // The socket is still connecting here; Qt buffers the bytes and sends them once the connection
    // is up.
    socket.write(request);
    // The end of the answer is the server closing the connection, not a Content-Length, so a
    // server that kept it open would fail here after 5 seconds.
    EXPECT_TRUE(processEventsUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
    // Picks up whatever is still buffered after the disconnect.
    raw += socket.readAll();
    Answer answer;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return answer;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes
    // from the header values. From "HTTP/1.1 200 OK" the second word gives 200; value() yields an
    // empty string for a missing part, which becomes 0.
    const QList<QByteArray> lines = raw.left(end).split('\n');
    answer.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        answer.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Skips the four bytes of the blank-line separator.
    answer.body = raw.mid(end + 4);
    return answer;
}

QByteArray get(const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Reads the file embedded in the program's Qt resources, the reference that a served body must
// equal byte for byte.
QByteArray resource(const QString &name)
{
    QFile file(QStringLiteral(":/assets/call/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

TEST(CallAssetServerTest, OneServerPerProcessAtARandomTokenPath)
{
    const QString url = runSync(CallAssetServer::ensureStarted());
    // A second start returns the same address, token included, rather than opening another server.
    EXPECT_EQ(runSync(CallAssetServer::ensureStarted()), url);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/index\\.html$")).match(url).hasMatch())
        << qPrintable(url);
    const QString a = CallAssetServer::_randomToken();
    const QString b = CallAssetServer::_randomToken();
    EXPECT_NE(a, b);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(a).hasMatch());
}

TEST(CallAssetServerTest, TheThreeFilesWithTheirHeaders)
{
    const QUrl url(runSync(CallAssetServer::ensureStarted()));
    // The path is "/token/index.html": section 0 is the empty text before the first slash, section
    // 1 the token.
    const QByteArray token = url.path().section(QLatin1Char('/'), 1, 1).toLatin1();
    const std::vector<std::pair<QString, QByteArray>> files = {
        {QStringLiteral("index.html"), "text/html; charset=utf-8"},
        {QStringLiteral("call.js"), "application/javascript; charset=utf-8"},
        {QStringLiteral("call.css"), "text/css; charset=utf-8"},
    };
    for (const auto &[name, type] : files) {
        SCOPED_TRACE(name.toStdString());
        const Answer answer = fetch(url.port(), get("/" + token + "/" + name.toLatin1()));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.value("content-type"), type);
        EXPECT_EQ(answer.headers.value("cache-control"), "no-store");
        EXPECT_EQ(answer.body, resource(name));
        // Without this, an empty resource would match an empty body.
        EXPECT_FALSE(answer.body.isEmpty());
    }
    // Any method is answered; HEAD without the body.
    const Answer head = fetch(url.port(), "HEAD /" + token + "/index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(fetch(url.port(), "POST /" + token + "/call.js HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 200);
}

TEST(CallAssetServerTest, EverythingElseIsRefused)
{
    const QUrl url(runSync(CallAssetServer::ensureStarted()));
    const QByteArray token = url.path().section(QLatin1Char('/'), 1, 1).toLatin1();
    // Well-formed requests for any other path get 404, including dot segments, a doubled slash and
    // a token one digit short. A full URL as target or a line that is no request gets 400, and a
    // header of 20 KiB gets 431. The last row never sends the closing blank line, so its refusal
    // has to come from size alone.
    const std::vector<std::pair<QByteArray, int>> cases = {
        {get("/"), 404},
        {get("/" + token), 404},
        {get("/" + token + "/"), 404},
        {get("/" + token + "/other.html"), 404},
        {get("/" + token + "/sub/index.html"), 404},
        {get("/" + token + "/../index.html"), 404},
        {get("/" + token + "/%2e%2e/index.html"), 404},
        {get("/" + token + "/./index.html"), 404},
        {get("/" + token + "//index.html"), 404},
        {get("/" + token.toUpper() + "/index.html"), 404},
        {get("/" + token.left(31) + "/index.html"), 404},
        {get("/00000000000000000000000000000000/index.html"), 404},
        {get("/index.html"), 404},
        {"GET http://elsewhere/" + token + "/index.html HTTP/1.1\r\n\r\n", 400},
        {"nonsense\r\n\r\n", 400},
        {"GET /" + token + "/index.html HTTP/1.1\r\nX-Big: " + QByteArray(20 * 1024, 'a') + "\r\n\r\n", 431},
        {"GET /" + token + "/index.html HTTP/1.1\r\nX-Big: " + QByteArray(20 * 1024, 'a'), 431},
    };
    for (const auto &[request, status] : cases) {
        // Cut to 80 bytes so that a failure doesn't print the 20 KiB header.
        SCOPED_TRACE(request.left(80).toStdString());
        const Answer answer = fetch(url.port(), request);
        EXPECT_EQ(answer.status, status);
        EXPECT_TRUE(answer.body.isEmpty());
    }
    // The server still serves after all that.
    EXPECT_EQ(fetch(url.port(), get("/" + token + "/index.html")).status, 200);
}

// At the end of the event loop the server closes with its connections; a later start listens
// afresh at another token.
TEST(CallAssetServerTest, StoppedItListensNoMoreAndAStartAfterwardsServesAgain)
{
    const QUrl url(runSync(CallAssetServer::ensureStarted()));
    QTcpSocket open;
    open.connectToHost(QStringLiteral("127.0.0.1"), url.port());
    // Must be connected before the stop; otherwise the unconnected state awaited below could be
    // reached without the server closing anything.
    ASSERT_TRUE(processEventsUntil([&] { return open.state() == QAbstractSocket::ConnectedState; }, 5000));

    CallAssetServer::stop();
    EXPECT_TRUE(processEventsUntil([&] { return open.state() == QAbstractSocket::UnconnectedState; }, 5000));
    QTcpSocket late;
    late.connectToHost(QStringLiteral("127.0.0.1"), url.port());
    EXPECT_TRUE(processEventsUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }, 5000));
    // Refused, not accepted and then dropped: nothing listens on the port any longer.
    EXPECT_EQ(late.error(), QAbstractSocket::ConnectionRefusedError);

    const QUrl again(runSync(CallAssetServer::ensureStarted()));
    // The token is part of the address, so the two differ even if the system hands out the same
    // port again.
    EXPECT_NE(again, url);
    EXPECT_EQ(fetch(again.port(), get(again.path().toUtf8())).status, 200);
}

} // namespace
} // namespace tolvic::test
