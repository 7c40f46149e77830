#pragma once

#include "backend/database/database.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tolvic {

// Unread messages of the signed-in user, per conversation: messages whose sender is someone else
// and for which no recipient row of the user (any of the user's devices) has the status read.
// Every kind of message counts, deleted ones and those of deleted conversations too. The counts
// are kept by the database itself in the same transaction as every write to messages and
// recipient rows, so reading them costs the same whatever the number of stored messages.
namespace unread_counts {

struct UnreadCount {
    QString conversationId;
    std::int64_t unread = 0;
};

// Every conversation with at least one unread message (columns conversation_id, unread), in no
// particular order. Run it once or watch it: it changes with every committed write that changes
// a count.
Query allConversations();
// One row, column unread: the count of one conversation (0 when nothing is unread or it is unknown).
Query ofConversation(const QString &conversationId);
// One row, column unread: the sum over every conversation.
Query total();

UnreadCount map(const QueryRow &row);

// allConversations() read once.
QCoro::Task<std::vector<UnreadCount>> fetch(std::shared_ptr<Database> database);
// allConversations() watched: the whole list again after every write that changes it.
LiveQuery watch(Database &database, std::function<void(std::vector<UnreadCount>)> onData, Database::ErrorHandler onError = {});

} // namespace unread_counts

} // namespace tolvic
