#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvic {

// The enums kept in INTEGER columns. Index-coded ones store their position in the lists below,
// so these orders are part of the file format. Own-code ones store `code(value)`.

enum class ContactStatus {
    unknown,
    blockedAbuse,
    blockedIDMismatch,
    rejected,
    phoneMatched,
    requestSent,
    requestReceived,
    added,
    groupContact
};
enum class AttachmentMessageStatus { none, success, failed, loading };
enum class ConversationType { oneToOne, group };
enum class ConversationMemberStatus { chatMember, admin, removedByAdmin, left };
// Where a message was sent: the face-verified channel, the ordinary one, or a system notice.
// The payload writes `system` as -1, the database as 2; convert only at those boundaries.
enum class MessageChannel { tolvicOn = 0, tolvicOff = 1, system = 2 };
enum class MessageType { text, attachment, giphy, myLocation, command, system, request, call };
enum class MessageRecipientStatus { idle, read, delivered, failed };
enum class MessageKeyType { preKey, message };
enum class RequestMessageType { unknown, requestToSave, acceptRelease, declined };
enum class SystemMessageType {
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

// Names for text forms: enum name and value names in list order.
template<typename E>
struct EnumNames;

#define TOLVIC_ENUM_NAMES(E, ...)                                                                    \
    template<>                                                                                       \
    struct EnumNames<E> {                                                                            \
        static constexpr std::string_view enumName = #E;                                             \
        static constexpr std::array<std::string_view, std::size({__VA_ARGS__})> values{__VA_ARGS__}; \
    };

TOLVIC_ENUM_NAMES(ContactStatus, "unknown", "blockedAbuse", "blockedIDMismatch", "rejected", "phoneMatched", "requestSent",
                  "requestReceived", "added", "groupContact")
TOLVIC_ENUM_NAMES(AttachmentMessageStatus, "none", "success", "failed", "loading")
TOLVIC_ENUM_NAMES(ConversationType, "oneToOne", "group")
TOLVIC_ENUM_NAMES(ConversationMemberStatus, "chatMember", "admin", "removedByAdmin", "left")
TOLVIC_ENUM_NAMES(MessageChannel, "tolvicOn", "tolvicOff", "system")
TOLVIC_ENUM_NAMES(MessageType, "text", "attachment", "giphy", "myLocation", "command", "system", "request", "call")
TOLVIC_ENUM_NAMES(MessageRecipientStatus, "idle", "read", "delivered", "failed")
TOLVIC_ENUM_NAMES(MessageKeyType, "preKey", "message")
TOLVIC_ENUM_NAMES(RequestMessageType, "unknown", "requestToSave", "acceptRelease", "declined")
TOLVIC_ENUM_NAMES(SystemMessageType, "unknown", "adminAddedUser", "adminKickedUser", "userExitedGroup", "userBecameAdmin",
                  "chatCleanedByAdmin", "privateChatCreated", "userChangedDevice", "userDeletedAccount", "userScreenshotted",
                  "decryptionError", "userScreenRecorded")
#undef TOLVIC_ENUM_NAMES

template<typename E>
constexpr std::size_t enumValueCount()
{
    return EnumNames<E>::values.size();
}

// "ContactStatus.added"
template<typename E>
QString enumText(E value)
{
    const auto index = static_cast<std::size_t>(value);
    const std::string_view name = index < EnumNames<E>::values.size() ? EnumNames<E>::values[index] : std::string_view("?");
    return QString::fromLatin1(EnumNames<E>::enumName.data(), qsizetype(EnumNames<E>::enumName.size())) + QLatin1Char('.')
           + QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// Own codes.
std::int64_t code(ContactStatus value);
std::int64_t code(MessageRecipientStatus value);
std::int64_t code(RequestMessageType value);

// Lookups of the own-code enums: the value carrying the code, else the enum's fallback.
ContactStatus contactStatusFromInt(std::int64_t code);                // fallback unknown
MessageRecipientStatus messageRecipientStatusFrom(std::int64_t code); // fallback idle
RequestMessageType requestMessageTypeFrom(std::int64_t code);         // fallback declined

} // namespace tolvic
