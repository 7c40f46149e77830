/*
 * Reads and writes the rows behind messages: payload rows, member device lists, recipient statuses
 * and the two outgoing queues. It all runs on the SqlExecutor passed in and opens no transaction
 * itself, so steps that must commit together need a caller that holds one. A recipient row's
 * status moves forward through advanceRecipients, while message_recipient_session records which
 * session each delivery went out over. When a session turns out unusable,
 * failDeliveriesOverSession uses those records to fail the deliveries and sends what is still
 * queued back for encryption.
 */
#include "backend/repository/messages/message_rows.h"

#include "backend/async/clock.h"
#include "backend/database/sql_executor.h"
#include "backend/database/stored_enums.h"

#include <QUuid>

namespace tolvic::message_rows {

namespace {

// The query must name its result columns user_id and device_id, hence the aliases in both callers.
// The order of the result is the order of the list.
std::vector<MemberDevice> memberDevices(SqlExecutor &ex, const Query &query)
{
    std::vector<MemberDevice> out;
    for (const QueryRow &row : ex.select(query).rows)
        out.push_back(MemberDevice{row.toText(QStringLiteral("user_id")), row.toText(QStringLiteral("device_id"))});
    return out;
}

// The recipient statuses from the first to the last a row may reach.
constexpr MessageRecipientStatus kRecipientStatusOrder[] = {MessageRecipientStatus::idle, MessageRecipientStatus::failed,
                                                            MessageRecipientStatus::delivered, MessageRecipientStatus::read};

// SQL giving the place of `operand` (a stored status code) in kRecipientStatusOrder.
QString recipientStatusRank(const QString &operand)
{
    // For the operand "status" this builds CASE status WHEN (code of idle) THEN 0, then failed 1,
    // delivered 2, read 3. The rank comes from the place in the array, so the stored codes need
    // not be in order themselves.
    QString sql = QStringLiteral("CASE ") + operand;
    int rank = 0;
    for (const MessageRecipientStatus status : kRecipientStatusOrder)
        sql += QStringLiteral(" WHEN %1 THEN %2").arg(code(status)).arg(rank++);
    // A code outside the list ranks with idle, so any listed status may replace it.
    return sql + QStringLiteral(" ELSE 0 END");
}

} // namespace

void setGeofence(MessagesCompanion &row, const std::optional<PayloadGeofence> &geofence)
{
    // Without a geofence the row's fields stay as the caller left them.
    if (!geofence)
        return;
    row.geofenceLat = std::optional<double>(geofence->lat);
    row.geofenceLon = std::optional<double>(geofence->lon);
    row.geofenceRadius = std::optional<double>(geofence->radius);
    row.geofenceName = std::optional<QString>(geofence->name);
    row.geofenceAddress = std::optional<QString>(geofence->address);
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::int64_t insertText(SqlExecutor &ex, const QString &messageId, const TextPayload &text)
{
    // The text row goes in first because mentions refer to it by the row id this insert returns,
    // not by the message id.
    const std::int64_t textId = ex.insert(TextMessagesCompanion::insert(messageId, text.text), InsertMode::insertOrReplace);
    if (text.mentions) {
        for (const UserMention &mention : *text.mentions) {
            ex.insert(TextMessageMentionsCompanion::insert(textId, mention.userId, mention.startIndex, mention.length),
                      InsertMode::insertOrReplace);
        }
    }
    return textId;
}

void insertGiphy(SqlExecutor &ex, const QString &messageId, const GiphyPayload &giphy)
{
    ex.insert(GiphyMessagesCompanion::insert(messageId, giphy.giphy));
}

void insertLocation(SqlExecutor &ex, const QString &messageId, const LocationPayload &location)
{
    ex.insert(MyLocationMessagesCompanion::insert(messageId, location.lat, location.lon));
}

void insertCall(SqlExecutor &ex, const QString &messageId, const CallHistoryPayload &call)
{
    CallHistoryMessagesCompanion row = CallHistoryMessagesCompanion::insert(messageId, call.duration, call.isVideoCall);
    row.reason = call.reason;
    ex.insert(row);
}

void insertSystem(SqlExecutor &ex, const QString &messageId, const SystemPayload &system)
{
    // The subjects are optional in the payload, but the insert takes plain strings, so a missing
    // one is passed as an empty string.
    ex.insert(SystemMessagesCompanion::insert(messageId, system.subjectDevice.value_or(QString()), system.subjectUser.value_or(QString()),
                                              system.subjectConversation.value_or(QString()), systemMessageTypeOf(system.messageType)));
}

// The cast carries the number across unchecked: an entry added to or moved in one enum needs the
// same change in the other, or the wrong type is stored.
SystemMessageType systemMessageTypeOf(SystemPayloadType type)
{
    // The two lists have the same names in the same order.
    return static_cast<SystemMessageType>(static_cast<int>(type));
}

// Mapped by name, so the numbers of the two enums may differ, unlike in systemMessageTypeOf.
RequestMessageType requestMessageTypeOf(RequestPayloadType type)
{
    switch (type) {
    case RequestPayloadType::unknown:
        return RequestMessageType::unknown;
    case RequestPayloadType::requestToSave:
        return RequestMessageType::requestToSave;
    case RequestPayloadType::acceptRelease:
        return RequestMessageType::acceptRelease;
    case RequestPayloadType::declined:
        return RequestMessageType::declined;
    }
    // Reached only by a value that is none of the named entries.
    return RequestMessageType::unknown;
}

void setConversationUpdatedAt(SqlExecutor &ex, const QString &conversationId, const Timestamp &time)
{
    ConversationsCompanion change;
    change.updatedAt = time;
    ex.update(change, Query(QStringLiteral("id = ?"), conversationId));
}

// Members with status 0 or 1 count as active. The join drops members without a device, and no user
// is left out, so a sender who is a member gets their own devices listed too.
std::vector<MemberDevice> activeMemberDevices(SqlExecutor &ex, const QString &conversationId)
{
    return memberDevices(ex, Query(QStringLiteral("SELECT m.user_id AS user_id, d.id AS device_id FROM conversation_member m "
                                                  "JOIN user_device d ON d.user_id = m.user_id "
                                                  "WHERE m.conversation_id = ? AND m.status IN (0, 1) ORDER BY m.rowid, d.rowid"),
                                   conversationId));
}

// True only when the user has member rows here and none is active. One row with status 2 gives n =
// 1, active = 0: true. No rows give n = 0: false, so someone who was never a member has not left.
// The coalesce is there because sum over no rows is NULL.
bool hasLeft(SqlExecutor &ex, const QString &conversationId, const QString &userId)
{
    const std::vector<QueryRow> rows =
        ex.select(Query(QStringLiteral("SELECT count(*) AS n, coalesce(sum(status IN (0, 1)), 0) AS active FROM conversation_member "
                                       "WHERE conversation_id = ? AND user_id = ?"),
                        conversationId, userId))
            .rows;
    return !rows.empty() && rows.front().toInt(QStringLiteral("n")) > 0 && rows.front().toInt(QStringLiteral("active")) == 0;
}

// No status filter, so devices of members who are no longer active are included.
std::vector<MemberDevice> allMemberDevices(SqlExecutor &ex, const QString &conversationId)
{
    return memberDevices(ex, Query(QStringLiteral("SELECT m.user_id AS user_id, d.id AS device_id FROM conversation_member m "
                                                  "JOIN user_device d ON d.user_id = m.user_id "
                                                  "WHERE m.conversation_id = ? ORDER BY m.rowid, d.rowid"),
                                   conversationId));
}

std::optional<Message> findMessage(SqlExecutor &ex, const QString &messageId)
{
    return ex.selectSingleOrNull<Message>(messageById(messageId));
}

bool isDeviceOf(SqlExecutor &ex, const QString &deviceId, const QString &userId)
{
    return !ex.select(Query(QStringLiteral("SELECT 1 FROM user_device WHERE id = ? AND user_id = ?"), deviceId, userId)).rows.empty();
}

bool isRecipientDevice(SqlExecutor &ex, const QString &messageId, const QString &deviceId)
{
    return !ex.select(Query(QStringLiteral("SELECT 1 FROM message_recipient WHERE message_id = ? AND device_id = ?"), messageId, deviceId))
                .rows.empty();
}

// Moves the status forward or leaves it, but writes the given times either way. A delivered change
// on a row already read compares 3 <= 2, keeps read and still sets delivered_at.
std::int64_t advanceRecipients(SqlExecutor &ex, const QString &messageId, const QString &deviceId, const RecipientChange &change)
{
    // Built once, as the text depends only on constants. The new status is always ?1, because it
    // appears several times in the expression.
    static const QString kForward = QStringLiteral("status = CASE WHEN ") + recipientStatusRank(QStringLiteral("status"))
                                    + QStringLiteral(" <= ") + recipientStatusRank(QStringLiteral("?1"))
                                    + QStringLiteral(" THEN ?1 ELSE status END");
    QString sql = QStringLiteral("UPDATE message_recipient SET ") + kForward;
    std::vector<SqlValue> values{SqlValue(code(change.status))};
    const std::pair<const char *, const std::optional<Timestamp> *> times[] = {
        {"delivered_at", &change.deliveredAt}, {"read_at", &change.readAt}, {"updated_at", &change.updatedAt}};
    for (const auto &[column, time] : times) {
        // A time that is not given leaves its column out, so the stored value survives.
        if (!*time)
            continue;
        // The number is taken before the value is pushed, so it matches the value's place. With
        // deliveredAt and updatedAt given they become ?2 and ?3, the message id ?4, the device id
        // ?5 and the failed code ?6.
        sql += QStringLiteral(", %1 = ?%2").arg(QLatin1String(column)).arg(values.size() + 1);
        values.push_back((*time)->toSql());
    }
    sql += QStringLiteral(" WHERE message_id = ?%1 AND device_id = ?%2").arg(values.size() + 1).arg(values.size() + 2);
    values.emplace_back(messageId);
    values.emplace_back(deviceId);
    // Failed ranks below delivered, so without this condition a later receipt would lift a failed
    // row. With it the row is skipped entirely, times included.
    if (change.keepFailed) {
        sql += QStringLiteral(" AND status <> ?%1").arg(values.size() + 1);
        values.emplace_back(code(MessageRecipientStatus::failed));
    }
    return ex.execute(Query(sql, std::move(values)));
}

void rememberDeliverySession(SqlExecutor &ex, const QString &messageId, const QString &deviceId, const QString &sessionId,
                             const std::optional<Timestamp> &takenBy)
{
    const std::optional<std::int64_t> takenByMicros =
        takenBy ? std::optional<std::int64_t>(takenBy->microsecondsSinceEpoch()) : std::nullopt;
    // The EXISTS test writes nothing for a device that has no recipient row for the message.
    // Replacing, rather than updating in place, matters to failDeliveriesOverSession, which
    // compares rowids.
    ex.execute(Query(QStringLiteral("INSERT OR REPLACE INTO message_recipient_session (message_id, device_id, session_id, taken_by) "
                                    "SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM message_recipient WHERE message_id = ?1 AND "
                                    "device_id = ?2)"),
                     messageId, deviceId, sessionId, takenByMicros));
}

// Drops the records of deliveries taken by sentAt at the latest, so a later failure of the session
// no longer fails them. With sentAt at 500, records at 400 and 500 go, while 600 and those with no
// taken_by stay. Without sentAt nothing changes.
void rememberSessionHeld(SqlExecutor &ex, const QString &deviceId, const QString &sessionId, const std::optional<Timestamp> &sentAt)
{
    if (!sentAt)
        return;
    ex.execute(Query(QStringLiteral("DELETE FROM message_recipient_session WHERE device_id = ? AND session_id = ? AND taken_by IS NOT NULL "
                                    "AND taken_by <= ?"),
                     deviceId, sessionId, std::int64_t(sentAt->microsecondsSinceEpoch())));
}

// Fails the deliveries still at delivered whose record comes after the last read one. With record
// 11 read and 9, 12 and 15 delivered, 12 and 15 fail and 9 stays; with none read, coalesce gives 0
// and all the delivered ones fail. The status is set directly because advanceRecipients would
// refuse to go from delivered back to failed.
std::int64_t failDeliveriesOverSession(SqlExecutor &ex, const QString &deviceId, const QString &sessionId, const Timestamp &now)
{
    // The records of a device and session are in the order the deliveries committed (each record
    // is written anew with its delivery): the last one the device read marks where the session
    // last worked.
    const std::int64_t failed = ex.execute(
        Query(QStringLiteral("UPDATE message_recipient SET status = ?1, updated_at = ?2 WHERE device_id = ?3 AND status = ?4 "
                             "AND message_id IN (SELECT s.message_id FROM message_recipient_session s WHERE s.device_id = ?3 AND "
                             "s.session_id = ?5 AND s.rowid > (SELECT coalesce(max(p.rowid), 0) FROM message_recipient_session p "
                             "JOIN message_recipient r ON r.message_id = p.message_id AND r.device_id = p.device_id "
                             "WHERE p.device_id = ?3 AND p.session_id = ?5 AND r.status = ?6))"),
              code(MessageRecipientStatus::failed), now, deviceId, code(MessageRecipientStatus::delivered), sessionId,
              code(MessageRecipientStatus::read)));
    // Must follow the update, which reads these records to choose its rows.
    ex.execute(Query(QStringLiteral("DELETE FROM message_recipient_session WHERE device_id = ? AND session_id = ?"), deviceId, sessionId));
    // Messages encrypted for this session but still queued get encrypted again; they are not part
    // of the returned count.
    requeueForEncryption(ex, std::make_pair(deviceId, sessionId));
    return failed;
}

// Moves rows from message_to_send back to message_to_encrypt, keeping their id and created_at:
// those of one device and session, or the whole queue when no pair is given.
void requeueForEncryption(SqlExecutor &ex, const std::optional<std::pair<QString, QString>> &deviceAndSession)
{
    // Both statements share this condition and its values, so the rows deleted are the ones
    // copied. They belong in one transaction: stopping between them would leave the messages in
    // both queues.
    const QString condition = deviceAndSession ? QStringLiteral(" WHERE recipient_device_id = ?1 AND session_id = ?2") : QString();
    std::vector<SqlValue> values;
    if (deviceAndSession) {
        values.emplace_back(deviceAndSession->first);
        values.emplace_back(deviceAndSession->second);
    }
    // In the order they were queued; the envelope is the plaintext that was encrypted.
    ex.execute(Query(QStringLiteral("INSERT INTO message_to_encrypt (id, message_id, conversation_id, plaintext, notify_receiver, "
                                    "receiver_device_id, notify, mentioned, created_at) SELECT id, message_id, conversation_id, "
                                    "backup_plaintext, notify, recipient_device_id, notify, mentioned, created_at FROM message_to_send")
                         + condition + QStringLiteral(" ORDER BY rowid"),
                     values));
    // Runs after the copy, since these rows hold the plaintext being copied.
    ex.execute(Query(QStringLiteral("DELETE FROM message_to_send") + condition, std::move(values)));
}

} // namespace tolvic::message_rows
