/*
 * Runs a fixed series of statements on the caller's executor: both session tables are emptied,
 * messages requeued and unlisted devices marked deleted.
 */
#include "backend/repository/messages/replaced_account.h"

#include "backend/database/sql_executor.h"
#include "backend/repository/messages/message_rows.h"

namespace tolvic {

void forgetReplacedAccount(SqlExecutor &ex, const QString &userId, const QStringList &listedDeviceIds, const Timestamp &now)
{
    ex.execute(Query(QStringLiteral("DELETE FROM user_device_session")));
    ex.execute(Query(QStringLiteral("DELETE FROM message_recipient_session")));
    message_rows::requeueForEncryption(ex);
    QStringList marks;
    // Values bind in placeholder order: time, user, listed devices. Two ids give `NOT IN (?,?)`;
    // with none the clause is dropped and all the user's live devices are marked.
    std::vector<SqlValue> values{SqlValue(now.toSql()), SqlValue(userId)};
    for (const QString &deviceId : listedDeviceIds) {
        marks << QStringLiteral("?");
        values.emplace_back(deviceId);
    }
    ex.execute(
        Query(QStringLiteral("UPDATE user_device SET deleted_at = ? WHERE user_id = ? AND deleted_at IS NULL")
                  + (marks.isEmpty() ? QString() : QStringLiteral(" AND id NOT IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')')),
              std::move(values)));
}

} // namespace tolvic
