#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>

class QNetworkAccessManager;

namespace tolvic {

// Streaming transfers between attachment files and the blob store's signed addresses. No
// credentials of ours are sent, redirects are not followed, an address must pass
// isAllowedServerAddress, and a transfer that stalls for `idle` is given up.

// PUT of the file at `path` as the body, read from disk as it is sent; answers the HTTP status.
// Fails on an address that is not allowed, a missing file, or no answer.
QCoro::Task<int> putBlobFile(QNetworkAccessManager *network, QUrl url, QString path, QList<QPair<QByteArray, QByteArray>> headers,
                             std::chrono::milliseconds idle = std::chrono::seconds(60));

// GET of a blob, decrypted while it arrives into a temporary file beside `targetPath`, which is
// renamed into place only after the MAC checked and the plaintext was written completely. A
// status of 400 or more, a wrong MAC or any transfer error fails, and nothing is then left under
// `targetPath` by this call.
QCoro::Task<> getBlobToFile(QNetworkAccessManager *network, QUrl url, QString targetPath, QByteArray aesKey, QByteArray hmacKey,
                            std::chrono::milliseconds idle = std::chrono::seconds(60));

} // namespace tolvic
