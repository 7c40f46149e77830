#pragma once

#include "backend/database/database.h"
#include "backend/repository/select_query.h"

#include <QString>

#include <memory>
#include <optional>

namespace tolvic {

// What a conversation's tile shows of its newest message (by creation time).
struct NewestMessageSummary {
    bool isMine = false;
    // Whether any recipient row of it is read.
    bool isRead = false;
    // None when the stored time cannot be read.
    std::optional<Timestamp> createdAt;

    bool operator==(const NewestMessageSummary &) const = default;
};

// A conversation of the list with its other member, if it has one (id, full name and picture),
// its unread count and its newest message.
struct NamedConversation {
    Conversation conversation;
    std::optional<QString> otherUserId;
    std::optional<QString> otherUserName;
    std::optional<QString> otherUserPicture;
    std::int64_t unreadCount = 0;
    std::optional<NewestMessageSummary> newestMessage;
};

// The reads of the conversation list and its tiles that join several tables, over one sign-in's
// database. Each is read once or watched live.
class ConversationReads {
public:
    explicit ConversationReads(std::shared_ptr<Database> database);

    // Over the registered database of the signed-in user; none while nobody is signed in.
    static std::shared_ptr<ConversationReads> ofSignedInUser();

    // The rows of `conversations` (the first `limit` of them when given) each with its other
    // member (id, full name, picture): the first user other than `me` with a member row, in the
    // order of the user table; its unread count as the database keeps it; and its newest message
    // by creation time, with whether it was read. All three are looked up for the rows returned only, so a live
    // list also follows the member, user, unread-count and recipient tables. The latest update
    // first.
    MappedSelectQuery<NamedConversation> namedConversations(const SelectQuery<Conversation> &conversations, const QString &me,
                                                            std::optional<int> limit) const;

private:
    std::shared_ptr<Database> m_database;
};

} // namespace tolvic
