#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace tolvic {

// Plain HTTP transfers to the blob store's signed addresses: no credentials of ours are sent,
// redirects are not followed, and the whole transfer has a deadline.
struct HttpResponse {
    int status = 0;
    QByteArray body;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Fails with SocketException (no answer) or TimeoutException; any HTTP status is an answer.
QCoro::Task<HttpResponse> httpGet(QUrl url, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// A GET to an outside service: the given headers, and an answer body of at most `maxBodyBytes`
// (a longer one ends the transfer and fails with SocketException "The answer is too large").
QCoro::Task<HttpResponse> httpGet(QUrl url, HttpHeaders headers, qint64 maxBodyBytes,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Ends the transfers under way (they fail as unanswered) and their network manager while the
// application object still stands: the program does so at the end of its event loop. A later
// transfer makes a new manager.
void releaseHttpNetwork();

QCoro::Task<HttpResponse> httpPut(QUrl url, QByteArray body, HttpHeaders headers,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

} // namespace tolvic
