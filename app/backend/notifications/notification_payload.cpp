/*
 * Writes and reads the JSON text a toast carries. The reader is a chain of checks in which a
 * missing conversation gives nullopt and a malformed payload throws, so a returned id has passed
 * them all.
 */
#include "backend/notifications/notification_payload.h"

#include "backend/utils/safe_names.h"

#include <nlohmann/json.hpp>

namespace tolvic {

// The id is not checked here: one that is not plain is written, but refused when the payload comes
// back.
QString notificationPayloadFor(const QString &conversationId)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["type"] = "incoming_message";
    json["conversationId"] = conversationId.toStdString();
    return QString::fromStdString(json.dump());
}

std::optional<QString> conversationOfNotificationPayload(const QString &payload)
{
    if (payload.isEmpty())
        return std::nullopt;
    // Parsed without exceptions: a parser's message would quote the payload.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(payload.toStdString(), nullptr, false);
    if (json.is_discarded())
        throw NotificationPayloadError(QStringLiteral("not JSON"));
    if (!json.is_object())
        throw NotificationPayloadError(QStringLiteral("not a JSON object"));
    const auto found = json.find("conversationId");
    // Null counts as missing, while another type is an error: {"conversationId":null} gives none,
    // {"conversationId":7} throws.
    if (found == json.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw NotificationPayloadError(QStringLiteral("conversationId is not a text"));
    const QString conversationId = QString::fromStdString(found->get<std::string>());
    if (conversationId.isEmpty())
        return std::nullopt;
    if (!isPlainId(conversationId))
        throw NotificationPayloadError(QStringLiteral("the conversation id is not a plain id"));
    return conversationId;
}

} // namespace tolvic
