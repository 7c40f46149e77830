#pragma once

#include "backend/database/tables.h"
#include "backend/graphql/generated/schema_graphql.h"
#include "backend/repository/row_helpers.h"

#include <QString>

#include <optional>

namespace tolvic {

class SqlExecutor;

// Row helpers shared by the writers of users, devices, conversations and members: the sync
// event handlers and the full data sync.
namespace sync_rows {

// The id of a member row: the conversation id, "_" and the user id.
QString memberId(const QString &conversationId, const QString &userId);

// Whether an id from the server is one we store: [A-Za-z0-9_-]{1,64}.
bool isUsableId(const QString &id);

std::optional<User> findUser(SqlExecutor &ex, const QString &id);
std::optional<UserDevice> findDevice(SqlExecutor &ex, const QString &id);
std::optional<Conversation> findConversation(SqlExecutor &ex, const QString &id);

// A coupled conversation is one-to-one; a group, and any type not known, is a group.
ConversationType conversationTypeOf(Enum$ConversationTypes type);

ConversationMemberStatus adminOrMember(bool isAdmin);

// A nullable text column written with the value, or with null when there is none ("null clears").
inline Value<std::optional<QString>> clears(const std::optional<QString> &value)
{
    return Value<std::optional<QString>>(value);
}

// A column written only when the server sent the field ("if given").
template<typename T>
Value<T> ifGiven(const std::optional<T> &value)
{
    return value ? Value<T>(*value) : Value<T>::absent();
}

inline Value<std::optional<QString>> ifGivenNullable(const std::optional<QString> &value)
{
    return value ? Value<std::optional<QString>>(value) : Value<std::optional<QString>>::absent();
}

} // namespace sync_rows
} // namespace tolvic
