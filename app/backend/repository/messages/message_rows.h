#pragma once

#include "backend/database/tables.h"
#include "backend/models/payload_message.h"
#include "backend/repository/row_helpers.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace tolvic {

class Clock;
class SqlExecutor;

// The rows of one message as both directions write them, on the database's worker inside the
// caller's transaction.
namespace message_rows {

// Writes a message's geofence columns; nothing when the payload has none.
void setGeofence(MessagesCompanion &row, const std::optional<PayloadGeofence> &geofence);

// A new UUID version 4 text.
QString newId();

// The text row and one mention row per mention; answers the text row's generated id.
std::int64_t insertText(SqlExecutor &ex, const QString &messageId, const TextPayload &text);
void insertGiphy(SqlExecutor &ex, const QString &messageId, const GiphyPayload &giphy);
void insertLocation(SqlExecutor &ex, const QString &messageId, const LocationPayload &location);
void insertCall(SqlExecutor &ex, const QString &messageId, const CallHistoryPayload &call);
// Missing subjects are stored as the empty text; the type is the stored type of the same name.
void insertSystem(SqlExecutor &ex, const QString &messageId, const SystemPayload &system);

SystemMessageType systemMessageTypeOf(SystemPayloadType type);
RequestMessageType requestMessageTypeOf(RequestPayloadType type);

// Sets the conversation's `updated_at`.
void setConversationUpdatedAt(SqlExecutor &ex, const QString &conversationId, const Timestamp &time);

// One device of a conversation member.
struct MemberDevice {
    QString userId;
    QString deviceId;
};

// Every device row (deleted ones included) of every member with status chatMember or admin,
// members in storage order and each member's devices in storage order.
std::vector<MemberDevice> activeMemberDevices(SqlExecutor &ex, const QString &conversationId);

// Whether the user has left the conversation or was removed from it: a member row of theirs, none
// of them active. Not when no member row of theirs is stored.
bool hasLeft(SqlExecutor &ex, const QString &conversationId, const QString &userId);

// Every member row of the conversation (any status), each with every one of its user's devices
// (deleted ones included).
std::vector<MemberDevice> allMemberDevices(SqlExecutor &ex, const QString &conversationId);

// A change of the recipient rows of one message and one receiving device. The status only moves
// forward: idle, then failed (only from idle), then delivered, then read. A status that would
// move a row back is not written, whatever order the writers commit in (a send that commits
// after the read receipt leaves the row read); the times given are written either way.
struct RecipientChange {
    MessageRecipientStatus status = MessageRecipientStatus::idle;
    std::optional<Timestamp> deliveredAt;
    std::optional<Timestamp> readAt;
    std::optional<Timestamp> updatedAt;
    // A failed row stays failed (a delivery receipt for a device that could not read the message).
    bool keepFailed = false;
};

// The writer of `message_recipient.status` on stored rows (besides failDeliveriesOverSession);
// answers the rows touched.
std::int64_t advanceRecipients(SqlExecutor &ex, const QString &messageId, const QString &deviceId, const RecipientChange &change);

// Remembers the session over which a message went to a device, for a message that has a
// recipient row for it (not for commands), with the server's time by which the server had taken
// the delivery (the end of the second its answer names; none when it named none).
void rememberDeliverySession(SqlExecutor &ex, const QString &messageId, const QString &deviceId, const QString &sessionId,
                             const std::optional<Timestamp> &takenBy);

// A message the device sent over `sessionId`, taken by the server at `sentAt` (its time), was
// decrypted here and accepted: the device held the session when it wrote it, so what the server
// had taken for it over that session before then can no longer be in question, and those records
// are forgotten. A delivery the server took later (it crossed the message), or at a time not
// known, stays in question. Without a server time the message proves nothing.
void rememberSessionHeld(SqlExecutor &ex, const QString &deviceId, const QString &sessionId, const std::optional<Timestamp> &sentAt);

// A device reported that it could not decrypt what came over `sessionId`: every message delivered
// to it over that session after the last proof that it held the session, and not read there, moves
// back from delivered to failed (the one move back of a status). The proofs: a message received
// from the device over the session (rememberSessionHeld), and its reading of a message that went
// over it (what went before that one reached it over a working session). The rows still waiting
// to go over that session go back to the encrypt queue, to go over the next session. Answers the
// recipient rows marked failed.
std::int64_t failDeliveriesOverSession(SqlExecutor &ex, const QString &deviceId, const QString &sessionId, const Timestamp &now);

// Moves send-queue rows (all, or those to `deviceId` over `sessionId`) back to the encrypt queue:
// what they carry is encrypted again, over the sessions the next run finds.
void requeueForEncryption(SqlExecutor &ex, const std::optional<std::pair<QString, QString>> &deviceAndSession = std::nullopt);

// The `message` row with that id, if stored.
std::optional<Message> findMessage(SqlExecutor &ex, const QString &messageId);

// Whether the device is recorded as one of the user's (marked deleted or not).
bool isDeviceOf(SqlExecutor &ex, const QString &deviceId, const QString &userId);

// Whether the message has a recipient row for the device (it went, or was to go, to that device).
bool isRecipientDevice(SqlExecutor &ex, const QString &messageId, const QString &deviceId);

} // namespace message_rows

} // namespace tolvic
