/*
 * Keeps one process-wide map from owner address to conversation id. Registering overwrites the
 * owner's entry, and the open check scans the values, so a conversation shown by two owners counts
 * as open until both have left it.
 */
#include "backend/repository/messages/read_once_bar_message_view_registry.h"

#include <QHash>

#include <algorithm>

namespace tolvic {

namespace {

QHash<const void *, QString> &conversationIdsByOwner()
{
    static QHash<const void *, QString> map;
    return map;
}

} // namespace

void ReadOnceBarMessageViewRegistry::registerOwner(const QString &conversationId, const void *owner)
{
    conversationIdsByOwner().insert(owner, conversationId);
}

void ReadOnceBarMessageViewRegistry::unregisterOwner(const void *owner)
{
    conversationIdsByOwner().remove(owner);
}

bool ReadOnceBarMessageViewRegistry::isConversationOpen(const QString &conversationId)
{
    const auto &map = conversationIdsByOwner();
    return std::any_of(map.cbegin(), map.cend(), [&](const QString &id) { return id == conversationId; });
}

} // namespace tolvic
