/*
 * Default batch read for stores without a faster one: it awaits one device at a time, and a
 * repeated id is simply read again.
 */
#include "backend/e2ee/e2ee_store.h"

namespace tolvic {

QCoro::Task<std::map<QString, std::vector<StoredSession>>> E2eeStore::validSessionsOfDevices(QStringList deviceIds)
{
    std::map<QString, std::vector<StoredSession>> result;
    for (const QString &deviceId : deviceIds) {
        std::vector<StoredSession> rows = co_await validSessionsOfDevice(deviceId);
        if (!rows.empty())
            result[deviceId] = std::move(rows);
    }
    co_return result;
}

} // namespace tolvic
