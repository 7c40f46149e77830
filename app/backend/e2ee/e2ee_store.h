#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace tolvic {

struct E2eeStateChange;

// One stored Olm session with another device (a `user_device_session` row).
struct StoredSession {
    QString id;
    QString deviceId;
    QString sessionId;
    QString sessionPickle;
    bool invalid = false;
};

// What the encryption managers read of one signed-in user's stored state: session rows, the
// account pickle of that user's row, and the identity keys of other devices. Writes are returned
// as an E2eeStateChange and committed by the caller; `commit` is for the one change that has no
// rows of a caller to go with (the account after its new one-time key was published).
class E2eeStore {
public:
    virtual ~E2eeStore() = default;

    // Rows of `deviceId` with `invalid` false, in the order the store returns them.
    virtual QCoro::Task<std::vector<StoredSession>> validSessionsOfDevice(QString deviceId) = 0;
    // The valid rows of several devices, each device's in the order validSessionsOfDevice gives;
    // devices without one are left out. A store may answer in one read (this default reads each).
    virtual QCoro::Task<std::map<QString, std::vector<StoredSession>>> validSessionsOfDevices(QStringList deviceIds);
    // Rows of `deviceId` with that `session_id`, invalid ones included.
    virtual QCoro::Task<std::vector<StoredSession>> sessionsOf(QString deviceId, QString sessionId) = 0;
    // `account_pickle` of the user's row; none when there is no such row or value.
    virtual QCoro::Task<std::optional<QString>> loadAccountPickle() = 0;
    // `identity_key` of the device row with that id, none when absent or empty.
    virtual QCoro::Task<std::optional<QString>> deviceIdentityKey(QString deviceId) = 0;

    // Applies `change` in one transaction of its own.
    virtual QCoro::Task<> commit(E2eeStateChange change) = 0;
};

} // namespace tolvic
