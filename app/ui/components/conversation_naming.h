#pragma once

#include "backend/database/tables.h"

#include <QString>

#include <optional>

namespace tolvic {

// The name a conversation is shown and searched by: in a one-to-one conversation the other
// member's full name, trimmed ("Unknown User" when no other member is known); in a group its
// title ("Unknown Group Chat" when it has none).
QString conversationDisplayName(const Conversation &conversation, const std::optional<QString> &otherUserFullName);
// First name, a space and last name, trimmed.
QString fullName(const User &user);

} // namespace tolvic
