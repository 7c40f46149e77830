#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tolvic::test {

// A minimal HTTP/1.1 peer on 127.0.0.1 for client tests: records every request and answers it
// with what the handler returns (or not at all, to test time-outs).
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers; // names as sent, in order
        QByteArray body;

        // The value of a header, looked up without regard to case; empty when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool noAnswer = false;        // keep the connection open and never answer
        bool closeConnection = false; // drop the connection without an answer
        // At least 0: only this many bytes of the body go out at once, the rest with sendMore().
        qsizetype sendFirst = -1;
    };

    using Handler = std::function<Response(const Request &)>;

    explicit FakeHttpServer(QObject *parent = nullptr);
    ~FakeHttpServer() override;

    QUrl url(const QString &path = QStringLiteral("/graphql")) const;
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const std::vector<Request> &requests() const { return m_requests; }

    static Response json(const QByteArray &body, int status = 200);

    // Sends up to `bytes` more of the body held back by the last answer given with sendFirst;
    // answers how many bytes are still held back.
    qsizetype sendMore(qsizetype bytes);

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QTcpServer *m_server;
    Handler m_handler;
    std::vector<Request> m_requests;
    std::map<QTcpSocket *, QByteArray> m_buffers;
    QTcpSocket *m_heldSocket = nullptr;
    QByteArray m_held;
};

} // namespace tolvic::test
