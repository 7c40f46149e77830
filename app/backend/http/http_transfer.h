#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>

class QNetworkAccessManager;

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
QCoro::Task<HttpResponse> httpPut(QUrl url, QByteArray body, HttpHeaders headers,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Ends the transfers in an orderly way before the application object goes: running transfers are
// aborted, and the network manager behind them is deleted once its own network thread has had time
// to free what served the last transfer. (Qt lets that thread free it a moment after the transfer
// has ended, and gives no sign when it has; a manager deleted before then stops the thread with
// those objects still alive, and they are never freed.) The program does this when its event loop
// ends; a later transfer starts a new manager. Managers handed to retireNetworkManager that are
// still waiting go here too.
void closeHttpTransfers();

// For code with a network manager of its own: notes that one of its transfers has just ended.
void noteTransferEnded();
// Deletes a network manager of one's own (without a parent) for the same reason as above only once
// the network thread has had that time; at once when it has, or when a transfer still runs.
void retireNetworkManager(QNetworkAccessManager *manager);

} // namespace tolvic
