#pragma once

#include "backend/text_exception.h"

#include <QString>

#include <optional>

namespace tolvic {

// A notification's payload that cannot be read: not JSON, not an object, a conversation id that
// is not a text or not a plain id. The text names the defect.
class NotificationPayloadError : public TextException {
public:
    using TextException::TextException;
};

// The payload an incoming message's notification carries and gets back when clicked (also from a
// later start of the program): {"type":"incoming_message","conversationId":…}.
QString notificationPayloadFor(const QString &conversationId);

// The conversation a payload names; none for an empty payload or one without a conversation id
// (or an empty one). "type" is not looked at. The id comes from outside the process and becomes
// a route argument, so only a plain id is accepted.
std::optional<QString> conversationOfNotificationPayload(const QString &payload);

} // namespace tolvic
