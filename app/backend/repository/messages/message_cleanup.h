#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

class Database;
class SqlExecutor;

// Removes every stored message of one conversation with every row that belongs to those messages
// (text, mentions, attachments, GIFs, locations, calls, system notices, save requests, also those
// of other conversations that refer to them, recipients) and every queued row of the conversation,
// in one transaction. The conversation and its members stay; attachment files stay on disk.
QCoro::Task<> deleteLocalMessagesForConversation(std::shared_ptr<Database> database, QString conversationId);

// The same statements inside the caller's transaction (a savepoint of their own), for a removal
// that must commit together with other rows.
void deleteLocalMessagesForConversation(SqlExecutor &ex, const QString &conversationId);

} // namespace tolvic
