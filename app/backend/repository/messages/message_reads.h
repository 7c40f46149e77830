#pragma once

#include "backend/database/database.h"
#include "backend/repository/select_query.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace tolvic {

// One row of a text message joined with one of its mentions (none for a text without any).
struct TextMessageWithMention {
    TextMessage text;
    std::optional<TextMessageMention> mention;
};

// The reads the message screens make beside the message repository's: the part row each kind of
// message keeps in its own table, a conversation's newest messages, the recipients of a message
// and the users and devices they name. Each is read once or watched live, over one sign-in's
// database.
class MessageReads {
public:
    explicit MessageReads(std::shared_ptr<Database> database);

    // Over the registered database of the signed-in user; none while nobody is signed in.
    static std::shared_ptr<MessageReads> ofSignedInUser();

    // ---- the part row of a message, zero or one ----

    SelectQuery<AttachmentMessage> attachmentOf(const QString &messageId) const;
    SelectQuery<CallHistoryMessage> callHistoryOf(const QString &messageId) const;
    SelectQuery<GiphyMessage> giphyOf(const QString &messageId) const;
    SelectQuery<MyLocationMessage> locationOf(const QString &messageId) const;
    SelectQuery<RequestMessage> requestOf(const QString &messageId) const;
    SelectQuery<SystemMessage> systemOf(const QString &messageId) const;
    SelectQuery<TextMessage> textOf(const QString &messageId) const;
    // The text row of the message once per mention (once with none when it has no mention).
    MappedSelectQuery<TextMessageWithMention> textWithMentionsOf(const QString &messageId) const;

    // ---- messages ----

    // The message with that id, deleted or not (zero or one row).
    SelectQuery<Message> message(const QString &messageId) const;
    // The newest `limit` messages of a conversation, newest first; messages of the same time in
    // the order they were stored here (the later first), which is the order the server gave them
    // (and, for the user's own, the order they were sent in). A row that cannot be read maps to none.
    MappedSelectQuery<std::optional<Message>> newestOfConversation(const QString &conversationId, int limit) const;
    // Where a message of the conversation stands in newestOfConversation's order (1 for the
    // newest); 0 when it is not a message of the conversation or is deleted.
    QCoro::Task<std::int64_t> positionInConversation(QString conversationId, QString messageId) const;

    // ---- recipients, users and devices ----

    SelectQuery<MessageRecipient> recipientsOf(const QString &messageId) const;
    // The rows whose id is among `ids` (deleted ones too), in no particular order.
    SelectQuery<User> usersWithIds(const QStringList &ids) const;
    SelectQuery<UserDevice> devicesWithIds(const QStringList &ids) const;
    // The devices of either user that are not deleted.
    SelectQuery<UserDevice> activeDevicesOf(const QString &userId, const QString &otherUserId) const;

private:
    std::shared_ptr<Database> m_database;
};

// A message row; a creation time that cannot be read counts as the start of 1970, so the row is
// still shown where the query put it. Other unreadable columns drop the row (none).
std::optional<Message> mapMessageRow(const QueryRow &row);

} // namespace tolvic
