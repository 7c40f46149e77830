#pragma once

#include "backend/e2ee/e2ee_state_change.h"

#include <QString>

namespace tolvic {

class SqlExecutor;

// Writes an encryption step's change into the database of the user `userId`, on the database's
// worker inside the caller's transaction (in a savepoint of its own when nested; a transaction of
// its own when called outside one). The account pickle goes to that user's row: a change whose
// account finds no such row fails, and with it the caller's transaction. New session rows are
// inserted, session updates rewrite only `session_pickle` of the row with that id and device id,
// and an identity key is stored only on a device row that has none.
void applyE2eeStateChange(SqlExecutor &ex, const QString &userId, const E2eeStateChange &change);

} // namespace tolvic
