/*
 * Builds and checks the keys of stored rows, looks up single rows by id through the executor it is
 * handed, and maps server values to the local enums.
 */
#include "backend/repository/sync/sync_rows.h"

#include "backend/database/sql_executor.h"

#include <QRegularExpression>

namespace tolvic::sync_rows {

QString memberId(const QString &conversationId, const QString &userId)
{
    // Conversation "c1" and user "u2" give "c1_u2". Both ids may hold "_" themselves, so the parts
    // cannot be reliably split out of the result again.
    return conversationId + QLatin1Char('_') + userId;
}

bool isUsableId(const QString &id)
{
    // Static, so the pattern is built on the first call and reused. An empty id fails, as does one
    // of 65 characters.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return pattern.match(id).hasMatch();
}

std::optional<User> findUser(SqlExecutor &ex, const QString &id)
{
    return ex.selectSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE \"id\" = ?"), {id}));
}

std::optional<UserDevice> findDevice(SqlExecutor &ex, const QString &id)
{
    return ex.selectSingleOrNull<UserDevice>(Query(QStringLiteral("SELECT * FROM user_device WHERE \"id\" = ?"), {id}));
}

std::optional<Conversation> findConversation(SqlExecutor &ex, const QString &id)
{
    return ex.selectSingleOrNull<Conversation>(Query(QStringLiteral("SELECT * FROM conversation WHERE \"id\" = ?"), {id}));
}

ConversationType conversationTypeOf(Enum$ConversationTypes type)
{
    return type == Enum$ConversationTypes::COUPLED ? ConversationType::oneToOne : ConversationType::group;
}

ConversationMemberStatus adminOrMember(bool isAdmin)
{
    return isAdmin ? ConversationMemberStatus::admin : ConversationMemberStatus::chatMember;
}

} // namespace tolvic::sync_rows
