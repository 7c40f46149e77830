#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace tolvic {

// One stored Olm session with another device (a `user_device_session` row).
struct StoredSession {
    QString id;
    QString deviceId;
    QString sessionId;
    QString sessionPickle;
    bool invalid = false;
};

// What the encryption managers read and write of the signed-in user's database: session rows,
// the account pickle of the signed-in user's row, and the identity keys of other devices.
class E2eeStore {
public:
    virtual ~E2eeStore() = default;

    // Rows of `deviceId` with `invalid` false, in the order the store returns them.
    virtual QCoro::Task<std::vector<StoredSession>> validSessionsOfDevice(QString deviceId) = 0;
    // Rows of `deviceId` with that `session_id`, invalid ones included.
    virtual QCoro::Task<std::vector<StoredSession>> sessionsOf(QString deviceId, QString sessionId) = 0;
    virtual QCoro::Task<> insertSession(StoredSession row) = 0;
    // Writes only `session_pickle` of the row with that id and device id.
    virtual QCoro::Task<> saveSessionPickle(QString id, QString deviceId, QString sessionPickle) = 0;

    // `account_pickle` of the signed-in user's row; none when there is no such row or value.
    virtual QCoro::Task<std::optional<QString>> loadAccountPickle() = 0;
    // Writes `account_pickle` of the signed-in user's row; fails when nobody is signed in.
    virtual QCoro::Task<> saveAccountPickle(QString accountPickle) = 0;

    // `identity_key` of the device row with that id, none when absent or empty.
    virtual QCoro::Task<std::optional<QString>> deviceIdentityKey(QString deviceId) = 0;
    // Stores `identityKey` on the device row when that row has none yet; never overwrites one.
    virtual QCoro::Task<> storeDeviceIdentityKeyIfMissing(QString deviceId, QString identityKey) = 0;
};

} // namespace tolvic
