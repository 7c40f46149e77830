#include "backend/repository/messages/message_rows.h"

#include "backend/async/clock.h"
#include "backend/database/sql_executor.h"

#include <QUuid>

namespace tolvic::message_rows {

namespace {

std::vector<MemberDevice> memberDevices(SqlExecutor &ex, const Query &query)
{
    std::vector<MemberDevice> out;
    for (const QueryRow &row : ex.select(query).rows)
        out.push_back(MemberDevice{row.toText(QStringLiteral("user_id")), row.toText(QStringLiteral("device_id"))});
    return out;
}

} // namespace

void setGeofence(MessagesCompanion &row, const std::optional<PayloadGeofence> &geofence)
{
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
    ex.insert(SystemMessagesCompanion::insert(messageId, system.subjectDevice.value_or(QString()), system.subjectUser.value_or(QString()),
                                              system.subjectConversation.value_or(QString()), systemMessageTypeOf(system.messageType)));
}

SystemMessageType systemMessageTypeOf(SystemPayloadType type)
{
    // The two lists have the same names in the same order.
    return static_cast<SystemMessageType>(static_cast<int>(type));
}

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
    return RequestMessageType::unknown;
}

void setConversationUpdatedAt(SqlExecutor &ex, const QString &conversationId, const Timestamp &time)
{
    ConversationsCompanion change;
    change.updatedAt = time;
    ex.update(change, Query(QStringLiteral("id = ?"), conversationId));
}

std::vector<MemberDevice> activeMemberDevices(SqlExecutor &ex, const QString &conversationId)
{
    return memberDevices(ex, Query(QStringLiteral("SELECT m.user_id AS user_id, d.id AS device_id FROM conversation_member m "
                                                  "JOIN user_device d ON d.user_id = m.user_id "
                                                  "WHERE m.conversation_id = ? AND m.status IN (0, 1) ORDER BY m.rowid, d.rowid"),
                                   conversationId));
}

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

} // namespace tolvic::message_rows
