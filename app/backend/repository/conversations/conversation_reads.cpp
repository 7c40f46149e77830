/*
 * Builds one joined statement that gives a conversation list everything its tiles show, and maps
 * each row to a NamedConversation. The caller's select is embedded as a subquery, and the other
 * member, unread count and newest message are looked up around it. Column aliases tie the SQL to
 * the mapping, so both must change together.
 */
#include "backend/repository/conversations/conversation_reads.h"

#include "backend/service_registry.h"

namespace tolvic {

namespace {

// The columns last_is_mine, last_is_read and last_created_at of a newest message.
NewestMessageSummary newestOf(const QueryRow &row)
{
    NewestMessageSummary newest;
    newest.isMine = row.toInt(QStringLiteral("last_is_mine")) != 0;
    newest.isRead = row.toInt(QStringLiteral("last_is_read")) != 0;
    const SqlValue *created = row.find(QStringLiteral("last_created_at"));
    if (created && std::holds_alternative<QString>(*created)) {
        try {
            newest.createdAt = Timestamp::fromSql(std::get<QString>(*created));
        } catch (...) {
            // An unreadable time costs the tile its time and not the whole row.
            newest.createdAt = std::nullopt;
        }
    }
    return newest;
}

} // namespace

ConversationReads::ConversationReads(std::shared_ptr<Database> database)
    : m_database(std::move(database))
{
}

std::shared_ptr<ConversationReads> ConversationReads::ofSignedInUser()
{
    std::shared_ptr<Database> database = ServiceRegistry::instance().tryFind<Database>();
    // The result is null while no database is registered, so callers must test it.
    return database ? std::make_shared<ConversationReads>(std::move(database)) : nullptr;
}

MappedSelectQuery<NamedConversation> ConversationReads::namedConversations(const SelectQuery<Conversation> &conversations,
                                                                           const QString &me, std::optional<int> limit) const
{
    const Query &inner = conversations.query();
    const QString reader = me.isEmpty() ? QStringLiteral("unknown") : me;
    Query query;
    // The limit sits inside the subquery, so `conversations` must not end in a LIMIT of its own
    // when `limit` is given. The order is stated again outside because a join need not keep a
    // subquery's order. Messages created at the same time are told apart by the higher rowid. A
    // null first or last name makes the joined name null.
    query.sql =
        QStringLiteral("SELECT c.*, o.\"id\" AS other_user_id, o.\"first_name\" || ' ' || o.\"last_name\" AS other_user_name, "
                       "o.\"profile_picture\" AS other_user_picture, coalesce((SELECT n.\"unread\" FROM conversation_unread_count n "
                       "WHERE n.\"conversation_id\" = c.\"id\"), 0) AS unread, lm.\"id\" AS last_id, lm.\"sender_id\" = ? AS last_is_mine, "
                       "lm.\"created_at\" AS last_created_at, EXISTS (SELECT 1 FROM message_recipient r WHERE r.\"message_id\" = lm.\"id\" "
                       "AND r.\"status\" = ?) AS last_is_read FROM (")
        + inner.sql + (limit ? QStringLiteral(" LIMIT ?") : QString())
        + QStringLiteral(") AS c LEFT JOIN \"user\" o ON o.rowid = (SELECT u.rowid FROM conversation_member m JOIN \"user\" u ON "
                         "u.\"id\" = m.\"user_id\" WHERE m.\"conversation_id\" = c.\"id\" AND u.\"id\" != ? ORDER BY u.rowid LIMIT 1) "
                         "LEFT JOIN message lm ON lm.\"id\" = (SELECT m.\"id\" FROM message m WHERE m.\"conversation_id\" = c.\"id\" "
                         "ORDER BY m.\"created_at\" DESC, m.rowid DESC LIMIT 1) "
                         "ORDER BY c.\"updated_at\" DESC, c.\"created_at\" DESC, c.\"id\" DESC");
    // Parameters follow the order of the question marks in the text. For an inner select with one
    // parameter P and a limit of 20 they are reader, read status, P, 20, reader.
    query.params.push_back(reader);
    query.params.push_back(code(MessageRecipientStatus::read));
    query.params.insert(query.params.end(), inner.params.begin(), inner.params.end());
    if (limit)
        query.params.push_back(std::int64_t(*limit));
    query.params.push_back(reader);
    return MappedSelectQuery<NamedConversation>(m_database, std::move(query), [](const QueryRow &row) {
        const auto text = [&row](const QString &column) -> std::optional<QString> {
            const SqlValue *value = row.find(column);
            if (value && std::holds_alternative<QString>(*value))
                return std::get<QString>(*value);
            return std::nullopt;
        };
        NamedConversation named;
        // Reads the plain column names from c.*, so no alias may repeat the name of a conversation
        // column.
        named.conversation = Table<Conversation>::map(row);
        named.otherUserId = text(QStringLiteral("other_user_id"));
        named.otherUserName = text(QStringLiteral("other_user_name"));
        named.otherUserPicture = text(QStringLiteral("other_user_picture"));
        named.unreadCount = row.toInt(QStringLiteral("unread"));
        // Without a message the left join yields null here, and the tile gets no summary instead
        // of one filled with defaults.
        if (text(QStringLiteral("last_id")))
            named.newestMessage = newestOf(row);
        return named;
    });
}

} // namespace tolvic
