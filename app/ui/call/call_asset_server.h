#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace tolvic {

// Serves the three files of the call page over HTTP on 127.0.0.1, at a port the system
// chooses, under a path made of a fresh random token per process; everything else answers 404.
// Started on first use, then lives until stop() (the end of the event loop). Requests are
// answered on the UI event loop. A request head over 16 KiB is refused (431); a connection that
// has not sent a whole head within 10 s is closed.
class CallAssetServer {
public:
    static constexpr int kMaxHeadBytes = 16 * 1024;
    static constexpr std::chrono::seconds kHeadTimeout{10};

    CallAssetServer() = delete;

    // The page URL ("http://127.0.0.1:<port>/<token>/index.html"); only the first call starts
    // the server. Fails when the server cannot listen (the next call tries again).
    static QCoro::Task<QString> ensureStarted();
    // Closes the server and its connections; the next ensureStarted listens afresh.
    static void stop();

    // The answer to one request head (request line and headers, without the body), for the
    // server's token or the one given.
    static QByteArray _handleRequest(const QByteArray &head);
    static QByteArray _handleRequest(const QByteArray &head, const QString &token);
    // 32 lowercase hexadecimal characters from 16 secure random bytes.
    static QString _randomToken();
    static QString _contentTypeFor(const QString &name);

private:
    static void serve(QTcpSocket *socket);
};

} // namespace tolvic
