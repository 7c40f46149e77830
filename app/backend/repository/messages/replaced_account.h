#pragma once

#include "backend/database/timestamp.h"

#include <QString>
#include <QStringList>

namespace tolvic {

class SqlExecutor;

// What the database of the user holds from the account a fresh sign-in replaces (a signed-out
// device of this installation, deleted on the server meanwhile), forgotten inside the sign-in's
// transaction: the sessions are no session of the new account (a peer holds them for the old
// device, if at all), and so neither are the records of what went over them; the messages that
// were encrypted over them and are still queued are encrypted again, over the new account's
// sessions; and the user's devices the server no longer lists (`listedDeviceIds`) are marked
// deleted (this sign-in deleted them, or another did).
void forgetReplacedAccount(SqlExecutor &ex, const QString &userId, const QStringList &listedDeviceIds, const Timestamp &now);

} // namespace tolvic
