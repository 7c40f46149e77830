#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// A one-time key the server handed out for a device, with that device's identity key.
struct ReservedPreKey {
    QString key; // key id, "#", key
    QString deviceId;
    QString identityKey;
};

// The two server operations of the encryption managers. Failures come out as `dataOrThrow` gives them.
class PreKeyServer {
public:
    virtual ~PreKeyServer() = default;
    virtual QCoro::Task<ReservedPreKey> reservePreKey(QString deviceId) = 0;
    virtual QCoro::Task<> replacePreKey(QString reservedById, QString newKey) = 0;
};

} // namespace tolvic
