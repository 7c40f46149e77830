#include "backend/notifications/notification_payload.h"
#include "backend/utils/safe_names.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary payloads to the reader of a clicked notification's payload (it may also come
// from a later start's arguments). Whatever the text, the reader answers no conversation, a
// plain id, or fails with NotificationPayloadError; an id it answers comes back unchanged from
// the payload the program makes for it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString payload = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    std::optional<QString> conversationId;
    try {
        conversationId = tolvic::conversationOfNotificationPayload(payload);
    } catch (const tolvic::NotificationPayloadError &error) {
        if (error.text().isEmpty())
            __builtin_trap();
        return 0;
    }
    if (!conversationId)
        return 0;
    if (!tolvic::isPlainId(*conversationId))
        __builtin_trap();
    if (tolvic::conversationOfNotificationPayload(tolvic::notificationPayloadFor(*conversationId)) != conversationId)
        __builtin_trap();
    return 0;
}
