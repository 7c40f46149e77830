#include "backend/repository/attachments/blob_transfer.h"

#include "backend/crypto/blob_stream.h"
#include "backend/server_exceptions.h"

#include "support/fake_http_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/socket.h>

namespace tolvic {
namespace {

using test::FakeHttpServer;
using test::runSync;

QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

const QList<QPair<QByteArray, QByteArray>> kHeaders = {
    {QByteArray("x-goog-content-length-range"), QByteArray("1,104857600")},
    {QByteArray("Content-Type"), QByteArray("application/octet-stream")},
};

class BlobUpload : public ::testing::Test {
protected:
    QString file(const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("blob-%1").arg(++m_files));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }

    QTemporaryDir m_dir;
    QNetworkAccessManager m_network;
    FakeHttpServer m_server;
    int m_files = 0;
};

// The whole file goes out as the body of one PUT with exactly the given headers and its length,
// in pieces larger and smaller than the upload's own; the status is answered as it came.
TEST_F(BlobUpload, SendsTheFileAsTheBodyAndAnswersTheStatus)
{
    for (const qsizetype size : {qsizetype(1), qsizetype(1024 * 1024), qsizetype(3 * 1024 * 1024 + 5)}) {
        SCOPED_TRACE(size);
        const QByteArray body = patternBytes(size);
        m_server.setHandler([](const FakeHttpServer::Request &) {
            FakeHttpServer::Response stored;
            stored.status = 201;
            return stored;
        });
        const std::size_t before = m_server.requests().size();
        const int status =
            runSync(putBlobFile(&m_network, m_server.url(QStringLiteral("/blobs/b1?op=put&sig=a%2Fb")), file(body), kHeaders));
        EXPECT_EQ(status, 201);
        ASSERT_EQ(m_server.requests().size(), before + 1);
        const FakeHttpServer::Request &request = m_server.requests().back();
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.path, "/blobs/b1?op=put&sig=a%2Fb");
        EXPECT_EQ(request.header("content-length"), QByteArray::number(size));
        EXPECT_EQ(request.header("x-goog-content-length-range"), "1,104857600");
        EXPECT_EQ(request.header("content-type"), "application/octet-stream");
        EXPECT_EQ(request.header("host"), m_server.url().authority().toLatin1());
        EXPECT_FALSE(request.hasHeader("authorization"));
        EXPECT_TRUE(request.body == body);
    }
}

// Refusals and redirects come back as their status; a redirect is not followed.
TEST_F(BlobUpload, RefusalsAndRedirectsAreAnsweredNotFollowed)
{
    for (const int code : {302, 307, 400, 403, 500}) {
        SCOPED_TRACE(code);
        m_server.setHandler([code, this](const FakeHttpServer::Request &) {
            FakeHttpServer::Response answer;
            answer.status = code;
            answer.body = "no";
            answer.headers.append(qMakePair(QByteArray("Location"), m_server.url(QStringLiteral("/elsewhere")).toEncoded()));
            return answer;
        });
        const std::size_t before = m_server.requests().size();
        EXPECT_EQ(runSync(putBlobFile(&m_network, m_server.url(QStringLiteral("/blobs/x")), file("body"), kHeaders)), code);
        EXPECT_EQ(m_server.requests().size(), before + 1);
    }
}

// A store that answers before the body is complete (a refusal of its size, say) ends the upload
// with that answer; the rest of the file is not sent.
TEST_F(BlobUpload, AnAnswerBeforeTheEndOfTheBodyEndsTheUpload)
{
    QTcpServer early;
    ASSERT_TRUE(early.listen(QHostAddress::LocalHost, 0));
    qint64 received = 0;
    QObject::connect(&early, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = early.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &received] {
            const bool first = received == 0;
            received += socket->readAll().size();
            if (first)
                socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
    });
    const qsizetype size = 32 * 1024 * 1024;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/blobs/big").arg(early.serverPort()));
    EXPECT_EQ(runSync(putBlobFile(&m_network, url, file(QByteArray(size, 'u')), kHeaders)), 413);
    EXPECT_LT(received, size);
}

// The same with a store that closes the connection right after its answer: the answer still
// counts, though the rest of the body can no longer be written.
TEST_F(BlobUpload, AnAnswerFollowedByTheStoresCloseEndsTheUploadWithThatAnswer)
{
    QTcpServer early;
    ASSERT_TRUE(early.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&early, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = early.nextPendingConnection();
        // As a web server closes after an early answer: the answer, then its side of the
        // connection shut, then whatever still comes read and dropped until the uploader goes
        // (closing with unread data would reset the connection, and a reset may overtake the
        // answer on its way).
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            if (socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->flush();
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/blobs/big").arg(early.serverPort()));
    const QString body = file(QByteArray(32 * 1024 * 1024, 'u'));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runSync(putBlobFile(&m_network, url, body, kHeaders)), 400) << "upload " << i;
}

// A store that takes the body and never answers is given up after the idle time.
TEST_F(BlobUpload, AStalledStoreFailsAfterTheIdleTime)
{
    m_server.setHandler([](const FakeHttpServer::Request &) {
        FakeHttpServer::Response none;
        none.noAnswer = true;
        return none;
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(
        runSync(putBlobFile(&m_network, m_server.url(QStringLiteral("/blobs/x")), file("body"), kHeaders, std::chrono::milliseconds(300))),
        SocketException);
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_LT(timer.elapsed(), 10000);
}

// What cannot be sent safely is refused before any connection: an address the client may not use,
// a header that would end its line, a missing file. A server that drops the connection is no answer.
TEST_F(BlobUpload, RefusesBeforeConnectingAndFailsWithoutAnAnswer)
{
    const QString body = file("body");
    EXPECT_THROW(runSync(putBlobFile(&m_network, QUrl(QStringLiteral("http://192.0.2.1/blobs/x")), body, kHeaders)), TextException);
    EXPECT_THROW(runSync(putBlobFile(&m_network, QUrl(QStringLiteral("ftp://127.0.0.1/blobs/x")), body, kHeaders)), TextException);
    for (const QByteArray &value : {QByteArray("a\r\nX-Injected: 1"), QByteArray("a\nb"), QByteArray("a\0b", 3)}) {
        const QList<QPair<QByteArray, QByteArray>> bad = {{QByteArray("Content-Type"), value}};
        EXPECT_THROW(runSync(putBlobFile(&m_network, m_server.url(QStringLiteral("/blobs/x")), body, bad)), TextException);
    }
    const QList<QPair<QByteArray, QByteArray>> badName = {{QByteArray("Bad Name"), QByteArray("v")}};
    EXPECT_THROW(runSync(putBlobFile(&m_network, m_server.url(QStringLiteral("/blobs/x")), body, badName)), TextException);
    EXPECT_THROW(
        runSync(putBlobFile(&m_network, m_server.url(QStringLiteral("/blobs/x")), m_dir.filePath(QStringLiteral("missing")), kHeaders)),
        FileSystemException);
    EXPECT_TRUE(m_server.requests().empty());

    m_server.setHandler([](const FakeHttpServer::Request &) {
        FakeHttpServer::Response dropped;
        dropped.closeConnection = true;
        return dropped;
    });
    EXPECT_THROW(runSync(putBlobFile(&m_network, m_server.url(QStringLiteral("/blobs/x")), body, kHeaders)), SocketException);
}

} // namespace
} // namespace tolvic
