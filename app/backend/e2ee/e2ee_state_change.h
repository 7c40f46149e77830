#pragma once

#include "backend/e2ee/e2ee_store.h"

#include <QString>

#include <optional>
#include <vector>

namespace tolvic {

// A new pickle for the stored session row with that id and device id (only `session_pickle` changes).
struct SessionPickleUpdate {
    QString id;
    QString deviceId;
    QString sessionPickle;
};

// The identity key of another device, to be stored on its device row when that row has none yet.
struct DeviceIdentityKey {
    QString deviceId;
    QString identityKey;
};

// The one-time key that replaces, on the server, the one a device used to reach this account.
struct OneTimeKeyReplacement {
    QString reservedById;
    QString newKey; // key id, "#", key
};

// What an encryption step changed of the stored state. The step writes nothing itself: its caller
// commits this in one transaction together with the rows that belong with it (the received message,
// the queue move), so that a message and the ratchet step that produced or consumed it are kept
// together or not at all.
struct E2eeStateChange {
    // The account pickle of the signed-in user's row.
    std::optional<QString> accountPickle;
    std::vector<StoredSession> newSessions;
    std::vector<SessionPickleUpdate> sessionUpdates;
    std::optional<DeviceIdentityKey> identityKeyIfMissing;
    // Not a database change: the server-side step that follows the commit (E2eeManager::replaceUsedKey).
    std::optional<OneTimeKeyReplacement> keyReplacement;

    // Whether anything is to be written to the database.
    bool touchesDatabase() const
    {
        return accountPickle.has_value() || !newSessions.empty() || !sessionUpdates.empty() || identityKeyIfMissing.has_value();
    }
};

} // namespace tolvic
