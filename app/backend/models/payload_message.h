#pragma once

#include "backend/database/stored_enums.h"
#include "backend/database/timestamp.h"
#include "backend/server_exceptions.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace tolvic {

// The content format between devices. Every type writes its JSON keys in declaration order and
// leaves optional keys out when absent; readers ignore unknown keys.
//
// Text forms are for logs: message text, file names, keys and places are shown as "***".

// A payload that cannot be read: bad JSON, a missing or mistyped required key, an unknown code.
// The text names the key, never a value.
class PayloadFormatException : public TextException {
public:
    using TextException::TextException;
};

enum class CommandType {
    unknown = 0,
    deleteMessage = 1,
    markMessageRead = 2,
    clearConversationMine = 3,
    clearConversationAll = 4,
    decryptionError = 5
};

// Same names and order as the stored SystemMessageType.
enum class SystemPayloadType {
    unknown,
    adminAddedUser,
    adminKickedUser,
    userExitedGroup,
    userBecameAdmin,
    chatCleanedByAdmin,
    privateChatCreated,
    userChangedDevice,
    userDeletedAccount,
    userScreenshotted,
    decryptionError,
    userScreenRecorded,
};

enum class RequestPayloadType { unknown = 0, requestToSave = 1, acceptRelease = 2, declined = -3 };

QString toString(CommandType value);
QString toString(SystemPayloadType value);
QString toString(RequestPayloadType value);

struct UserMention {
    QString userId;
    int startIndex = 0; // UTF-16 code units
    int length = 0;

    nlohmann::ordered_json toJson() const;
    static UserMention fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const UserMention &) const = default;
};

struct TextPayload {
    QString text;
    std::optional<QList<UserMention>> mentions;

    nlohmann::ordered_json toJson() const;
    static TextPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const TextPayload &) const = default;
};

struct AttachmentPayload {
    QString filename;
    QString aesKey;
    QString hmacKey;
    QString mimeType;
    QString attachmentId;
    QString thumbnailId; // empty when there is no thumbnail
    bool isLocked = true;

    nlohmann::ordered_json toJson() const;
    static AttachmentPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const AttachmentPayload &) const = default;
};

struct GiphyPayload {
    QString giphy;

    nlohmann::ordered_json toJson() const;
    static GiphyPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const GiphyPayload &) const = default;
};

// Only ever read: nothing here sends a location.
struct LocationPayload {
    double lat = 0;
    double lon = 0;

    nlohmann::ordered_json toJson() const;
    static LocationPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const LocationPayload &) const = default;
};

struct CommandPayload {
    CommandType commandType = CommandType::unknown;
    // The message id, the conversation id, or the Olm session id for decryptionError.
    QString commandUuid;

    nlohmann::ordered_json toJson() const;
    static CommandPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const CommandPayload &) const = default;
};

struct SystemPayload {
    SystemPayloadType messageType = SystemPayloadType::unknown;
    std::optional<QString> subjectDevice;
    std::optional<QString> subjectUser;
    std::optional<QString> subjectConversation;

    nlohmann::ordered_json toJson() const;
    static SystemPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const SystemPayload &) const = default;
};

struct RequestPayload {
    RequestPayloadType requestType = RequestPayloadType::unknown;
    std::optional<QString> filename;
    QString messageId;

    nlohmann::ordered_json toJson() const;
    static RequestPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const RequestPayload &) const = default;
};

struct CallHistoryPayload {
    std::int64_t duration = 0;
    bool isVideoCall = false;
    QString reason;

    nlohmann::ordered_json toJson() const;
    static CallHistoryPayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const CallHistoryPayload &) const = default;
};

struct PayloadGeofence {
    double lat = 0;
    double lon = 0;
    double radius = 0;
    // Two apostrophes, not the empty text, when the sender gave none.
    QString name = QStringLiteral("''");
    QString address = QStringLiteral("''");

    PayloadGeofence copyWith(std::optional<double> lat = std::nullopt, std::optional<double> lon = std::nullopt,
                             std::optional<double> radius = std::nullopt, std::optional<QString> name = std::nullopt,
                             std::optional<QString> address = std::nullopt) const;

    nlohmann::ordered_json toJson() const;
    static PayloadGeofence fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const PayloadGeofence &) const = default;
};

struct MessagePayload {
    std::optional<TextPayload> text;
    std::optional<AttachmentPayload> attachment;
    std::optional<GiphyPayload> giphy;
    std::optional<LocationPayload> myLocation;
    std::optional<CommandPayload> command;
    std::optional<SystemPayload> system;
    std::optional<RequestPayload> request;
    std::optional<CallHistoryPayload> callPayload; // JSON key "call"

    nlohmann::ordered_json toJson() const;
    static MessagePayload fromJson(const nlohmann::ordered_json &json);
    QString toString() const;
    bool operator==(const MessagePayload &) const = default;
};

struct PayloadMessage {
    QString senderDeviceId;
    MessageChannel channel = MessageChannel::tolvicOff;
    Timestamp createdAt;
    std::optional<PayloadGeofence> geofence;
    QList<MessagePayload> payloads;
    std::optional<QStringList> readReceiptDeviceIds;
    std::optional<QString> quoteUuid;
    std::optional<std::int64_t> burnDuration; // milliseconds; 0 is read-once

    nlohmann::ordered_json toJson() const;
    static PayloadMessage fromJson(const nlohmann::ordered_json &json);
    // The compact JSON text that is encrypted per device and sent as the backup copy.
    QString toJsonText() const;
    // Throws PayloadFormatException for text that is no readable payload.
    static PayloadMessage fromJsonText(const QString &text);
    QString toString() const;
    bool operator==(const PayloadMessage &other) const;

    // Decided by the first payload alone: text, attachment, command, system, request, giphy,
    // myLocation, call. Throws on an empty list and "No valid payload found!" when nothing is set.
    MessageType messageType() const;
};

std::size_t qHash(const UserMention &value, std::size_t seed = 0);
std::size_t qHash(const PayloadGeofence &value, std::size_t seed = 0);
std::size_t qHash(const MessagePayload &value, std::size_t seed = 0);
std::size_t qHash(const PayloadMessage &value, std::size_t seed = 0);

} // namespace tolvic
