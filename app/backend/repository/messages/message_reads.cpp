/*
 * Builds SELECT statements with bound values and pairs them with one shared database handle, so
 * that the caller receives a query object to run; the position lookup is the one that runs its
 * statement here. Small local helpers write the two repeated shapes, by a list of ids and by
 * message id. The list of newest messages and the position count rest on the same order, creation
 * time and then rowid, so changing one means changing the other. Rows of that list go through a
 * forgiving mapper which tries twice before it gives a row up.
 */
#include "backend/repository/messages/message_reads.h"

#include "backend/database/database_exceptions.h"
#include "backend/service_registry.h"

namespace tolvic {

namespace {

// Rows whose id is among `ids`, every id a bound value.
Query selectByIds(const QString &table, const QStringList &ids)
{
    // One mark for each id, in step with the bound values: three ids give "IN (?, ?, ?)". An empty
    // list gives "IN ()", which SQLite accepts and which matches no row.
    QStringList marks;
    Query query;
    for (const QString &id : ids) {
        marks.append(QStringLiteral("?"));
        query.params.emplace_back(id);
    }
    // A table name cannot be a bound value, so it is pasted into the text; pass constants of the
    // code here and never input.
    query.sql =
        QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE id IN (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    return query;
}

// LIMIT 1 keeps the promise of zero or one row even if a message had several part rows; without an
// ORDER BY it is then open which one comes back.
Query partOf(const QString &table, const QString &messageId)
{
    return Query(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE message_id = ? LIMIT 1"), messageId);
}

// Takes both arguments by value, since a reference could dangle while the coroutine is suspended.
// The column read must keep the alias "position" of the statement passed in.
QCoro::Task<std::int64_t> readPosition(std::shared_ptr<Database> database, Query query)
{
    QCoro::Task<std::vector<QueryRow>> reading = database->select(std::move(query));
    const std::vector<QueryRow> rows = co_await std::move(reading);
    co_return rows.empty() ? std::int64_t(0) : rows.front().toInt(QStringLiteral("position"));
}

} // namespace

MessageReads::MessageReads(std::shared_ptr<Database> database)
    : m_database(std::move(database))
{
}

std::shared_ptr<MessageReads> MessageReads::ofSignedInUser()
{
    // With nobody signed in there is no registered database, and the caller gets a null pointer to
    // check.
    std::shared_ptr<Database> database = ServiceRegistry::instance().tryFind<Database>();
    return database ? std::make_shared<MessageReads>(std::move(database)) : nullptr;
}

SelectQuery<AttachmentMessage> MessageReads::attachmentOf(const QString &messageId) const
{
    return SelectQuery<AttachmentMessage>(m_database, partOf(QStringLiteral("attachment_message"), messageId));
}

SelectQuery<CallHistoryMessage> MessageReads::callHistoryOf(const QString &messageId) const
{
    return SelectQuery<CallHistoryMessage>(m_database, partOf(QStringLiteral("call_history_message"), messageId));
}

SelectQuery<GiphyMessage> MessageReads::giphyOf(const QString &messageId) const
{
    return SelectQuery<GiphyMessage>(m_database, partOf(QStringLiteral("giphy_message"), messageId));
}

SelectQuery<MyLocationMessage> MessageReads::locationOf(const QString &messageId) const
{
    return SelectQuery<MyLocationMessage>(m_database, partOf(QStringLiteral("my_location_message"), messageId));
}

SelectQuery<RequestMessage> MessageReads::requestOf(const QString &messageId) const
{
    return SelectQuery<RequestMessage>(m_database, partOf(QStringLiteral("request_message"), messageId));
}

SelectQuery<SystemMessage> MessageReads::systemOf(const QString &messageId) const
{
    return SelectQuery<SystemMessage>(m_database, partOf(QStringLiteral("system_message"), messageId));
}

SelectQuery<TextMessage> MessageReads::textOf(const QString &messageId) const
{
    return SelectQuery<TextMessage>(m_database, partOf(QStringLiteral("text_message"), messageId));
}

MappedSelectQuery<TextMessageWithMention> MessageReads::textWithMentionsOf(const QString &messageId) const
{
    // Both column lists are written out because the two tables are read from one joined row; the
    // mappers below are given the table name to find their own columns.
    const QString text = m_database->textMessages().selectColumns();
    const QString mention = m_database->textMessageMentions().selectColumns();
    Query query(QStringLiteral("SELECT ") + text + QStringLiteral(", ") + mention
                    + QStringLiteral(" FROM text_message LEFT OUTER JOIN text_message_mention ON "
                                     "text_message_mention.\"text_message_id\" = text_message.\"id\" "
                                     "WHERE text_message.\"message_id\" = ?"),
                {messageId});
    // The outer join fills the mention's columns with NULL for a text without mentions, which is
    // why that half is mapped with mapOrNull. A text with two mentions gives two rows with the
    // same text.
    return MappedSelectQuery<TextMessageWithMention>(m_database, std::move(query), [](const QueryRow &row) {
        return TextMessageWithMention{Table<TextMessage>::map(row, QStringLiteral("text_message")),
                                      Table<TextMessageMention>::mapOrNull(row, QStringLiteral("text_message_mention"))};
    });
}

SelectQuery<Message> MessageReads::message(const QString &messageId) const
{
    return SelectQuery<Message>(m_database, Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), messageId));
}

MappedSelectQuery<std::optional<Message>> MessageReads::newestOfConversation(const QString &conversationId, int limit) const
{
    // Rowid breaks ties of the creation time. SQLite reads a negative limit as no limit at all.
    return MappedSelectQuery<std::optional<Message>>(
        m_database,
        Query(QStringLiteral("SELECT * FROM message WHERE conversation_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?"),
              conversationId, limit),
        [](const QueryRow &row) { return mapMessageRow(row); });
}

QCoro::Task<std::int64_t> MessageReads::positionInConversation(QString conversationId, QString messageId) const
{
    // Counts the messages at or above the quoted one. With A at time 10, then B and C both at time
    // 20 stored in that order, the list runs C, B, A; B counts C and itself and gets 2. The ">="
    // on rowid lets a message count itself, so the newest gets 1. Deleted messages above it are
    // counted too, as the list also returns them.
    return readPosition(
        m_database,
        Query(QStringLiteral(
                  "SELECT COUNT(*) AS position FROM message AS quoted JOIN message AS newer"
                  " ON newer.conversation_id = quoted.conversation_id"
                  " AND (newer.created_at > quoted.created_at OR (newer.created_at = quoted.created_at AND newer.rowid >= quoted.rowid))"
                  " WHERE quoted.id = ? AND quoted.conversation_id = ? AND quoted.deleted_at IS NULL"),
              messageId, conversationId));
}

SelectQuery<MessageRecipient> MessageReads::recipientsOf(const QString &messageId) const
{
    return SelectQuery<MessageRecipient>(m_database,
                                         Query(QStringLiteral("SELECT * FROM message_recipient WHERE message_id = ?"), messageId));
}

SelectQuery<User> MessageReads::usersWithIds(const QStringList &ids) const
{
    return SelectQuery<User>(m_database, selectByIds(QStringLiteral("user"), ids));
}

SelectQuery<UserDevice> MessageReads::devicesWithIds(const QStringList &ids) const
{
    return SelectQuery<UserDevice>(m_database, selectByIds(QStringLiteral("user_device"), ids));
}

SelectQuery<UserDevice> MessageReads::activeDevicesOf(const QString &userId, const QString &otherUserId) const
{
    return SelectQuery<UserDevice>(
        m_database, Query(QStringLiteral("SELECT * FROM user_device WHERE user_id IN (?, ?) AND deleted_at IS NULL"), userId, otherUserId));
}

std::optional<Message> mapMessageRow(const QueryRow &row)
{
    try {
        return Table<Message>::map(row);
    } catch (const MappingException &) {
    }
    // Once more with the creation time replaced, in case that was the column that failed.
    std::vector<QString> names;
    // The row is rebuilt column by column, names and values in the same order, so that one value
    // can be exchanged.
    std::vector<SqlValue> values;
    names.reserve(row.size());
    values.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        names.push_back(row.nameAt(i));
        // The substitute is written in the same SQL form that Timestamp produces, so that the
        // mapper can read it. The row keeps its place, as the query has already sorted by the
        // stored value.
        values.push_back(row.nameAt(i) == QLatin1String("created_at") ? SqlValue(Timestamp::fromMillisecondsSinceEpoch(0).toSql())
                                                                      : row.at(i));
    }
    try {
        return Table<Message>::map(QueryRow(std::make_shared<const std::vector<QString>>(std::move(names)), std::move(values)));
    } catch (const MappingException &) {
        // Some other column is unreadable, so a lone bad row becomes an empty entry and does not
        // end the reading of the whole list with an exception.
        return std::nullopt;
    }
}

} // namespace tolvic
