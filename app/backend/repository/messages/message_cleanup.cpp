/*
 * Erases one conversation's messages from the local database, along with the rows that hang off
 * them and the conversation's queued work. The synchronous overload does the deleting through an
 * executor the caller already holds; the coroutine overload runs it inside a database transaction.
 * Child tables are reached through the ids in `message`, while tables with their own conversation
 * id are matched directly.
 */
#include "backend/repository/messages/message_cleanup.h"

#include "backend/database/database.h"

namespace tolvic {

namespace {

const QString kMessagesOfConversation = QStringLiteral("SELECT id FROM message WHERE conversation_id = ?");

// Only table names of our own go into the statement text; the conversation id is bound.
void _deleteMessageChildRows(SqlExecutor &ex, const QString &conversationId, const char *table)
{
    // For `system_message` the text becomes DELETE FROM system_message WHERE message_id IN (SELECT
    // id FROM message WHERE conversation_id = ?), so the one bound id belongs to the subquery.
    ex.execute(Query(QStringLiteral("DELETE FROM ") + QString::fromLatin1(table) + QStringLiteral(" WHERE message_id IN (")
                         + kMessagesOfConversation + QLatin1Char(')'),
                     conversationId));
}

void _deleteConversationScopedRows(SqlExecutor &ex, const QString &conversationId, const char *table)
{
    ex.execute(
        Query(QStringLiteral("DELETE FROM ") + QString::fromLatin1(table) + QStringLiteral(" WHERE conversation_id = ?"), conversationId));
}

void _deleteRequestMessages(SqlExecutor &ex, const QString &conversationId)
{
    // A row goes if either its own message or the one it refers to is in this conversation. The
    // subquery appears twice, so the id is bound twice.
    ex.execute(Query(QStringLiteral("DELETE FROM request_message WHERE message_id IN (") + kMessagesOfConversation
                         + QStringLiteral(") OR referenced_message_id IN (") + kMessagesOfConversation + QLatin1Char(')'),
                     conversationId, conversationId));
}

} // namespace

void deleteLocalMessagesForConversation(SqlExecutor &ex, const QString &conversationId)
{
    ex.transaction([&] {
        // Mentions before their text rows, and every child table before `message`: the child
        // statements find their rows through the conversation's message ids.
        ex.execute(Query(QStringLiteral("DELETE FROM text_message_mention WHERE text_message_id IN (SELECT id FROM text_message WHERE "
                                        "message_id IN (")
                             + kMessagesOfConversation + QStringLiteral("))"),
                         conversationId));
        _deleteMessageChildRows(ex, conversationId, "attachment_message");
        _deleteMessageChildRows(ex, conversationId, "call_history_message");
        _deleteMessageChildRows(ex, conversationId, "giphy_message");
        _deleteMessageChildRows(ex, conversationId, "message_recipient");
        _deleteMessageChildRows(ex, conversationId, "message_recipient_session");
        _deleteMessageChildRows(ex, conversationId, "my_location_message");
        _deleteRequestMessages(ex, conversationId);
        _deleteMessageChildRows(ex, conversationId, "system_message");
        _deleteMessageChildRows(ex, conversationId, "text_message");
        // These tables carry the conversation id themselves, so their rows are found whether or
        // not a `message` row exists.
        _deleteConversationScopedRows(ex, conversationId, "attachment_blob");
        _deleteConversationScopedRows(ex, conversationId, "message_to_decrypt");
        _deleteConversationScopedRows(ex, conversationId, "message_to_encrypt");
        _deleteConversationScopedRows(ex, conversationId, "message_to_send");
        _deleteConversationScopedRows(ex, conversationId, "read_receipts_to_send");
        ex.execute(Query(QStringLiteral("DELETE FROM message WHERE conversation_id = ?"), conversationId));
    });
}

// Both parameters are taken by value, so the coroutine frame keeps the database and the id alive
// while it is suspended.
QCoro::Task<> deleteLocalMessagesForConversation(std::shared_ptr<Database> database, QString conversationId)
{
    // The SqlExecutor argument selects the synchronous overload, whose own transaction call then
    // runs inside the one opened here.
    std::function<void(SqlExecutor &)> body = [conversationId](SqlExecutor &ex) { deleteLocalMessagesForConversation(ex, conversationId); };
    co_await database->transaction(body);
}

} // namespace tolvic
