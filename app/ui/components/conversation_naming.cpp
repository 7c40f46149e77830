/*
 * Builds the names shown for conversations and users, with fixed texts where one is missing.
 */
#include "ui/components/conversation_naming.h"

namespace tolvic {

QString conversationDisplayName(const Conversation &conversation, const std::optional<QString> &otherUserFullName)
{
    if (conversation.type == ConversationType::group)
        return conversation.title.value_or(QStringLiteral("Unknown Group Chat"));
    // Only a missing name gets the fallback; a blank one trims to an empty string.
    if (!otherUserFullName)
        return QStringLiteral("Unknown User");
    return otherUserFullName->trimmed();
}

QString fullName(const User &user)
{
    // Trimming also drops the joining space when either name is empty.
    return (user.firstName + QLatin1Char(' ') + user.lastName).trimmed();
}

} // namespace tolvic
