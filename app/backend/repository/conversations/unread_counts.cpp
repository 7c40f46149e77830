#include "backend/repository/conversations/unread_counts.h"

namespace tolvic {

namespace unread_counts {

// The table and the triggers that keep it are made when a database is opened
// (Migrations::maintainUnreadCounts).

Query allConversations()
{
    return Query(QStringLiteral("SELECT conversation_id, unread FROM conversation_unread_count WHERE unread > 0"));
}

Query ofConversation(const QString &conversationId)
{
    return Query(QStringLiteral("SELECT coalesce((SELECT unread FROM conversation_unread_count WHERE conversation_id = ?), 0) AS unread"),
                 conversationId);
}

Query total()
{
    return Query(QStringLiteral("SELECT coalesce(sum(unread), 0) AS unread FROM conversation_unread_count"));
}

UnreadCount map(const QueryRow &row)
{
    UnreadCount count;
    count.conversationId = row.toText(QStringLiteral("conversation_id"));
    count.unread = row.toInt(QStringLiteral("unread"));
    return count;
}

QCoro::Task<std::vector<UnreadCount>> fetch(std::shared_ptr<Database> database)
{
    std::function<UnreadCount(const QueryRow &)> mapper = &map;
    QCoro::Task<std::vector<UnreadCount>> reading = database->getMapped(allConversations(), mapper);
    std::vector<UnreadCount> counts = co_await std::move(reading);
    co_return counts;
}

LiveQuery watch(Database &database, std::function<void(std::vector<UnreadCount>)> onData, Database::ErrorHandler onError)
{
    return database.watchMapped<UnreadCount>(allConversations(), &map, std::move(onData), std::move(onError));
}

} // namespace unread_counts

} // namespace tolvic
