/*
 * Generates a row struct, a change record, traits and a Table alias for each table by handing
 * small macros to the table's COLUMNS list. The same list expands into row fields, into Value
 * fields, into the parameters and assignments of insert, and into the tuple that table.h walks.
 * Both structs must be complete before TableTraits takes their member pointers, which fixes the
 * order inside TOLVIC_DEFINE_TABLE. At run time insert fills a record, toColumns turns it into
 * assignments for a write, and Table::map builds rows from results.
 */
#pragma once

// The schema in one place: every table's columns, in column order, with SQL name, field name,
// kind, flags and whether the insert form takes the column as a plain argument (Req) or leaves it
// optional (Opt). Row types, change records, the table statements, integrity checks, mappers
// and text forms are all made from these lists.

#include "backend/database/table.h"

namespace tolvic {

// Closes the argument list of an insert form (its parameters each end in a comma).
struct InsertEnd {};

// Expands to one member of the row struct: burnDuration becomes FieldType<IntKind, (kNullable)>
// burnDuration{}. The braces value-initialise it, so a new Row has defined contents before
// anything is assigned. Members follow list order, so the defaulted operator== compares them in
// that order, and a braced initialiser of a row is positional: moving a line in a COLUMNS list
// changes which field it fills. The parentheses keep a flags expression such as kNotNull | kSecret
// together as one template argument. sql and arg are unused but must be accepted, because each
// list entry passes five arguments.
#define TOLVIC_ROW_FIELD(field, sql, Kind, flags, arg) FieldType<Kind, (flags)> field{};
// Wraps the row's field type in Value, which gives a change record two layers: whether the column
// is given at all, and what it holds, which may itself be null. For title in a
// ConversationsCompanion, an absent value makes companionAssignments skip the column, while a
// present null produces an assignment that clears it. With a single layer, clearing a column and
// leaving it alone would look the same. The inner type has to match the row's, since
// rowToCompanion and rowCopyWith assign between the two members.
#define TOLVIC_COMPANION_FIELD(field, sql, Kind, flags, arg) Value<FieldType<Kind, (flags)>> field{};
// Yields one by-value parameter followed by a comma, so the list can be pasted without knowing
// which column comes last. InsertEnd takes the final place, and its default lets callers leave it
// out. For GiphyMessagesCompanion the parameters are messageId, giphy and the closing InsertEnd.
// Arguments are positional and follow list order: swapping two columns of the same type, such as
// senderId and senderDeviceId in message, still compiles at existing calls but puts each value
// into the other column.
#define TOLVIC_INSERT_PARAM_Req(field, Kind, flags) FieldType<Kind, (flags)> field,
// Leaves nothing behind, not even a comma, so an Opt column takes no place in the insert
// signature. The caller sets the member on the returned record instead, as with quoteUuid of a
// message or reason of a call history message. In the lists below, plain kNotNull columns are Req,
// and the Opt ones carry kNullable, kAutoIncrement, kClientNow or kDefaultEmptyText. Turning an
// Opt column into Req adds a parameter in the middle of the signature, so the calls to that insert
// form have to change with it.
#define TOLVIC_INSERT_PARAM_Opt(field, Kind, flags)
// Chooses between the two macros above by pasting the last list entry onto the name, so that entry
// must be exactly Req or Opt. A third word would need its own TOLVIC_INSERT_PARAM_ and
// TOLVIC_INSERT_SET_ macros; without them the pasted name stays in the code as an unknown
// identifier and compilation fails. For lat in my_location_message, Req gives the parameter
// FieldType<RealKind, (kNotNull)> lat, while Opt for id gives nothing. The SQL name is dropped
// because the signature uses field names only.
#define TOLVIC_INSERT_PARAM(field, sql, Kind, flags, arg) TOLVIC_INSERT_PARAM_##arg(field, Kind, flags)
// Moves one insert argument into the member of the same name. The target, record, is the local
// variable inside insert, so its name there and here must stay the same. The assignment is also
// what makes the Value present, and so what gets the column into the assignments of a write.
// Parameters are taken by value, so moving hands a string on without copying it a second time. For
// deviceId the line reads record.deviceId = std::move(deviceId).
#define TOLVIC_INSERT_SET_Req(field) record.field = std::move(field);
// Writes no assignment, so after insert an Opt member keeps the state its {} initialiser gave it.
// For attachment messages that covers id, path and thumbPath; the other members of that record
// come from arguments. companionAssignments makes entries for present members only, so an
// untouched Opt column stays out of the write, and integrityFailures asks requiredOnInsert()
// whether the gap matters.
#define TOLVIC_INSERT_SET_Opt(field)
// Dispatches on the same Req or Opt word as TOLVIC_INSERT_PARAM, which keeps signature and body in
// step. If the two disagreed, a parameter could be accepted and then ignored, or the body would
// move from a name that is not a parameter. For SystemMessagesCompanion both yield messageId,
// subjectDeviceId, subjectUserId, subjectConversationId and type, and both skip id. Kind and flags
// are not passed on, because the assignment needs only the member name.
#define TOLVIC_INSERT_SET(field, sql, Kind, flags, arg) TOLVIC_INSERT_SET_##arg(field)
// Starts with a comma because the entries follow std::tuple<>() inside tuple_cat. That empty tuple
// gives the first comma something to stand after, and the one-element tuples are then joined into
// one flat tuple in list order. RowT and CompanionT are the aliases that TableTraits declares
// before columns. #field turns the member name into the field name text, so renaming a member also
// renames its JSON key, while the SQL name is a separate literal and stays. The tuple is
// constexpr, so makeColumn must be usable in a constant expression.
#define TOLVIC_COLUMN_DEF(field, sql, Kind, flags, arg) \
    , std::make_tuple(makeColumn<Kind, (flags), RowT, CompanionT>(sql, #field, &RowT::field, &CompanionT::field))
// Pasted from keyForm, so the suffix must match a KeyKind enumerator. A text-keyed record gets
// this extra member because its id is not the database's integer row number; for autoIncrement the
// integer id is the key and the second macro adds nothing. rowid stands outside the COLUMNS list:
// companionCopyWith and companionToString handle it separately under hasRowid, operator== compares
// it, and companionAssignments leaves it out. hasRowid has to agree with this choice, or those
// functions would name a member that does not exist.
#define TOLVIC_ROWID_text Value<std::int64_t> rowid{};
#define TOLVIC_ROWID_autoIncrement

// The members of every row and change record are declared here and defined once, in tables.cpp
// (which sets TOLVIC_TABLES_DEFINE_MEMBERS), so that a file using the types does not instantiate
// the per-column templates of every table.
#ifdef TOLVIC_TABLES_DEFINE_MEMBERS
#define TOLVIC_TABLE_MEMBERS(RowName, CompanionName)                          \
    CompanionName RowName::toCompanion(bool nullToAbsent) const               \
    {                                                                         \
        return rowToCompanion(*this, nullToAbsent);                           \
    }                                                                         \
    RowName RowName::copyWith(const CompanionName &changes) const             \
    {                                                                         \
        return rowCopyWith(*this, changes);                                   \
    }                                                                         \
    std::vector<std::pair<QString, SqlValue>> RowName::toColumns() const      \
    {                                                                         \
        return rowToColumns(*this);                                           \
    }                                                                         \
    nlohmann::ordered_json RowName::toJson() const                            \
    {                                                                         \
        return rowToJson(*this);                                              \
    }                                                                         \
    QString RowName::toString() const                                         \
    {                                                                         \
        return rowToString(*this);                                            \
    }                                                                         \
    std::size_t qHash(const RowName &row, std::size_t seed)                   \
    {                                                                         \
        return rowHash(row) ^ seed;                                           \
    }                                                                         \
    CompanionName CompanionName::copyWith(const CompanionName &changes) const \
    {                                                                         \
        return companionCopyWith(*this, changes);                             \
    }                                                                         \
    std::vector<ColumnAssignment> CompanionName::toColumns() const            \
    {                                                                         \
        return companionAssignments(*this);                                   \
    }                                                                         \
    QString CompanionName::toString() const                                   \
    {                                                                         \
        return companionToString(*this);                                      \
    }
#else
#define TOLVIC_TABLE_MEMBERS(RowName, CompanionName)
#endif

// clang-format off
#define TOLVIC_DEFINE_TABLE(RowName, CompanionName, TableName, sqlTableName, keyForm, COLUMNS, ...)               \
    struct CompanionName;                                                                                     \
    struct RowName {                                                                                          \
        COLUMNS(TOLVIC_ROW_FIELD)                                                                             \
        using Companion = CompanionName;                                                                      \
        static constexpr const char *typeName = #RowName;                                                     \
        bool operator==(const RowName &) const = default;                                                     \
        CompanionName toCompanion(bool nullToAbsent) const;                                                   \
        RowName copyWith(const CompanionName &changes) const;                                                 \
        std::vector<std::pair<QString, SqlValue>> toColumns() const;                                          \
        nlohmann::ordered_json toJson() const;                                                                \
        QString toString() const;                                                                             \
    };                                                                                                        \
    struct CompanionName {                                                                                    \
        COLUMNS(TOLVIC_COMPANION_FIELD)                                                                       \
        TOLVIC_ROWID_##keyForm                                                                                \
        using Row = RowName;                                                                                  \
        static constexpr const char *typeName = #CompanionName;                                               \
        static constexpr bool hasRowid = KeyKind::keyForm == KeyKind::text;                                   \
        bool operator==(const CompanionName &) const = default;                                               \
        static CompanionName insert(COLUMNS(TOLVIC_INSERT_PARAM) InsertEnd = {})                              \
        {                                                                                                     \
            CompanionName record;                                                                             \
            COLUMNS(TOLVIC_INSERT_SET)                                                                        \
            return record;                                                                                    \
        }                                                                                                     \
        CompanionName copyWith(const CompanionName &changes) const;                                           \
        std::vector<ColumnAssignment> toColumns() const;                                                      \
        QString toString() const;                                                                             \
        __VA_ARGS__                                                                                           \
    };                                                                                                        \
    template<>                                                                                                \
    struct TableTraits<RowName> {                                                                             \
        using RowT = RowName;                                                                                 \
        using CompanionT = CompanionName;                                                                     \
        static constexpr const char *sqlName = sqlTableName;                                                  \
        static constexpr KeyKind key = KeyKind::keyForm;                                                      \
        static constexpr auto columns = std::tuple_cat(std::tuple<>() COLUMNS(TOLVIC_COLUMN_DEF));            \
    };                                                                                                        \
    std::size_t qHash(const RowName &row, std::size_t seed = 0);                                              \
    TOLVIC_TABLE_MEMBERS(RowName, CompanionName)                                                              \
    using TableName = Table<RowName>;
// clang-format on

// ---- user, user_device, user_device_session ----

#define TOLVIC_USER_COLUMNS(C)                                                \
    C(id, "id", TextKind, kNotNull, Req)                                      \
    C(firstName, "first_name", TextKind, kNotNull, Req)                       \
    C(lastName, "last_name", TextKind, kNotNull, Req)                         \
    C(country, "country", TextKind, kNullable, Opt)                           \
    C(email, "email", TextKind, kNotNull, Req)                                \
    C(phone, "phone", TextKind, kNullable, Opt)                               \
    C(contactStatusId, "contact_status_id", ContactStatusKind, kNotNull, Req) \
    C(profilePicture, "profile_picture", TextKind, kNullable, Opt)            \
    C(accountPickle, "account_pickle", TextKind, kNullable | kSecret, Opt)    \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)                     \
    C(updatedAt, "updated_at", TimeKind, kClientNow, Opt)                     \
    C(deletedAt, "deleted_at", TimeKind, kNullable, Opt)                      \
    C(faceData, "face_data", TextKind, kNullable | kSecret, Opt)
// Creates User, UsersCompanion, TableTraits<User> and the alias $UsersTable. Following the Req
// entries gives insert(id, firstName, lastName, email, contactStatusId): email is the fifth column
// but the fourth argument, because country before it is Opt. The text key form gives the record a
// rowid and the CREATE TABLE text a PRIMARY KEY ("id") clause. accountPickle and faceData carry
// kSecret, which toString passes to the column's text function through info.secret(), so a new
// column of that sort needs the flag too. The dollar sign in the alias relies on the compiler
// accepting it in identifiers.
TOLVIC_DEFINE_TABLE(User, UsersCompanion, $UsersTable, "user", text, TOLVIC_USER_COLUMNS)

#define TOLVIC_USER_DEVICE_COLUMNS(C)                        \
    C(id, "id", TextKind, kNotNull, Req)                     \
    C(userId, "user_id", TextKind, kNotNull, Req)            \
    C(name, "name", TextKind, kNullable, Opt)                \
    C(type, "type", TextKind, kNullable, Opt)                \
    C(identityKey, "identity_key", TextKind, kNullable, Opt) \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)    \
    C(updatedAt, "updated_at", TimeKind, kClientNow, Opt)    \
    C(deletedAt, "deleted_at", TimeKind, kNullable, Opt)
TOLVIC_DEFINE_TABLE(UserDevice, UserDevicesCompanion, $UserDevicesTable, "user_device", text, TOLVIC_USER_DEVICE_COLUMNS)

#define TOLVIC_USER_DEVICE_SESSION_COLUMNS(C)                             \
    C(id, "id", TextKind, kNotNull, Req)                                  \
    C(deviceId, "device_id", TextKind, kNotNull, Req)                     \
    C(sessionId, "session_id", TextKind, kNotNull, Req)                   \
    C(sessionPickle, "session_pickle", TextKind, kNotNull | kSecret, Req) \
    C(invalid, "invalid", BoolKind, kNotNull, Req)                        \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)                 \
    C(updatedAt, "updated_at", TimeKind, kClientNow, Opt)                 \
    C(deletedAt, "deleted_at", TimeKind, kNullable, Opt)
TOLVIC_DEFINE_TABLE(UserDeviceSession, UserDeviceSessionsCompanion, $UserDeviceSessionsTable, "user_device_session", text,
                    TOLVIC_USER_DEVICE_SESSION_COLUMNS)

// ---- attachment_blob, attachment_message, call_history_message ----

#define TOLVIC_ATTACHMENT_BLOB_COLUMNS(C)                         \
    C(id, "id", TextKind, kNotNull, Req)                          \
    C(conversationId, "conversation_id", TextKind, kNotNull, Req) \
    C(attachmentId, "attachment_id", TextKind, kNotNull, Req)     \
    C(blobId, "blob_id", TextKind, kNotNull, Req)
TOLVIC_DEFINE_TABLE(AttachmentBlob, AttachmentBlobsCompanion, $AttachmentBlobsTable, "attachment_blob", text,
                    TOLVIC_ATTACHMENT_BLOB_COLUMNS)

#define TOLVIC_ATTACHMENT_MESSAGE_COLUMNS(C)                                         \
    C(id, "id", IntKind, kAutoIncrement, Opt)                                        \
    C(messageId, "message_id", TextKind, kNotNull, Req)                              \
    C(filename, "filename", TextKind, kNotNull, Req)                                 \
    C(aesKey, "aes_key", TextKind, kNotNull | kSecret, Req)                          \
    C(hmacKey, "hmac_key", TextKind, kNotNull | kSecret, Req)                        \
    C(mimeType, "mime_type", TextKind, kNotNull, Req)                                \
    C(attachmentId, "attachment_id", TextKind, kNotNull, Req)                        \
    C(thumbnailId, "thumbnail_id", TextKind, kNotNull, Req)                          \
    C(isLocked, "is_locked", BoolKind, kNotNull, Req)                                \
    C(isUpload, "is_upload", BoolKind, kNotNull, Req)                                \
    C(uploadStatus, "upload_status", AttachmentMessageStatusKind, kNotNull, Req)     \
    C(downloadStatus, "download_status", AttachmentMessageStatusKind, kNotNull, Req) \
    C(path, "path", TextKind, kNullable, Opt)                                        \
    C(thumbPath, "thumb_path", TextKind, kNullable, Opt)
TOLVIC_DEFINE_TABLE(AttachmentMessage, AttachmentMessagesCompanion, $AttachmentMessagesTable, "attachment_message", autoIncrement,
                    TOLVIC_ATTACHMENT_MESSAGE_COLUMNS)

#define TOLVIC_CALL_HISTORY_MESSAGE_COLUMNS(C)               \
    C(id, "id", IntKind, kAutoIncrement, Opt)                \
    C(messageId, "message_id", TextKind, kNotNull, Req)      \
    C(duration, "duration", IntKind, kNotNull, Req)          \
    C(isVideoCall, "is_video_call", BoolKind, kNotNull, Req) \
    C(reason, "reason", TextKind, kDefaultEmptyText, Opt)
TOLVIC_DEFINE_TABLE(CallHistoryMessage, CallHistoryMessagesCompanion, $CallHistoryMessagesTable, "call_history_message", autoIncrement,
                    TOLVIC_CALL_HISTORY_MESSAGE_COLUMNS)

// ---- conversation, conversation_member ----

#define TOLVIC_CONVERSATION_COLUMNS(C)                    \
    C(id, "id", TextKind, kNotNull, Req)                  \
    C(type, "type", ConversationTypeKind, kNotNull, Req)  \
    C(title, "title", TextKind, kNullable, Opt)           \
    C(logo, "logo", TextKind, kNullable, Opt)             \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt) \
    C(updatedAt, "updated_at", TimeKind, kClientNow, Opt) \
    C(deletedAt, "deleted_at", TimeKind, kNullable, Opt)
TOLVIC_DEFINE_TABLE(Conversation, ConversationsCompanion, $ConversationsTable, "conversation", text, TOLVIC_CONVERSATION_COLUMNS)

#define TOLVIC_CONVERSATION_MEMBER_COLUMNS(C)                        \
    C(id, "id", TextKind, kNotNull, Req)                             \
    C(userId, "user_id", TextKind, kNotNull, Req)                    \
    C(conversationId, "conversation_id", TextKind, kNotNull, Req)    \
    C(status, "status", ConversationMemberStatusKind, kNotNull, Req) \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)            \
    C(updatedAt, "updated_at", TimeKind, kClientNow, Opt)            \
    C(deletedAt, "deleted_at", TimeKind, kNullable, Opt)
RawUpdate conversationMembersCustom(std::optional<SqlExpression> status, std::optional<SqlExpression> updatedAt,
                                    std::optional<SqlExpression> deletedAt);
// The last argument lands inside the change record through __VA_ARGS__, which also passes on the
// commas within the function. It puts custom next to insert(id, userId, conversationId, status).
// conversationMembersCustom is declared just ahead because the body of custom calls it, while its
// definition sits in tables.cpp. In an upsert the record gives the values of a new row and custom
// gives what changes in an existing one. id, user_id, conversation_id and created_at have no
// parameter in custom, so an update built by it leaves them as they are.
TOLVIC_DEFINE_TABLE(
    ConversationMember, ConversationMembersCompanion, $ConversationMembersTable, "conversation_member", text,
    TOLVIC_CONVERSATION_MEMBER_COLUMNS,
    // The raw-expression form: the update part of member upserts. Holds `status` and `updated_at` only
    // when given, and always `deleted_at` (NULL unless given).
    static RawUpdate custom(std::optional<SqlExpression> status = std::nullopt, std::optional<SqlExpression> updatedAt = std::nullopt,
                            std::optional<SqlExpression> deletedAt = std::nullopt) {
        // The parameters are by-value optionals, so moving hands their SQL text and bound values
        // on without a copy. Called without arguments, the result has one entry, deleted_at; with
        // a status alone it has status and then deleted_at. A member who was removed and is added
        // again thus loses the old deletion time without the caller asking for it. A caller that
        // wants to keep that time must pass an expression that yields it, such as the column's own
        // name, which in an UPDATE reads the value already stored.
        return conversationMembersCustom(std::move(status), std::move(updatedAt), std::move(deletedAt));
    })

// ---- giphy_message ----

#define TOLVIC_GIPHY_MESSAGE_COLUMNS(C)                 \
    C(id, "id", IntKind, kAutoIncrement, Opt)           \
    C(messageId, "message_id", TextKind, kNotNull, Req) \
    C(giphy, "giphy", TextKind, kNotNull, Req)
TOLVIC_DEFINE_TABLE(GiphyMessage, GiphyMessagesCompanion, $GiphyMessagesTable, "giphy_message", autoIncrement, TOLVIC_GIPHY_MESSAGE_COLUMNS)

// ---- message, message_recipient ----

#define TOLVIC_MESSAGE_COLUMNS(C)                                    \
    C(id, "id", TextKind, kNotNull, Req)                             \
    C(senderId, "sender_id", TextKind, kNotNull, Req)                \
    C(senderDeviceId, "sender_device_id", TextKind, kNotNull, Req)   \
    C(conversationId, "conversation_id", TextKind, kNotNull, Req)    \
    C(openedAt, "opened_at", TimeKind, kNullable, Opt)               \
    C(sentReadReceipt, "sent_read_receipt", BoolKind, kNotNull, Req) \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)            \
    C(updatedAt, "updated_at", TimeKind, kClientNow, Opt)            \
    C(deletedAt, "deleted_at", TimeKind, kNullable, Opt)             \
    C(timedOutAt, "timed_out_at", TimeKind, kNullable, Opt)          \
    C(burnAt, "burn_at", TimeKind, kNullable, Opt)                   \
    C(channel, "channel", MessageChannelKind, kNotNull, Req)         \
    C(type, "type", MessageTypeKind, kNotNull, Req)                  \
    C(quoteUuid, "quote_uuid", TextKind, kNullable, Opt)             \
    C(burnDuration, "burn_duration", IntKind, kNullable, Opt)        \
    C(geofenceLat, "geofence_lat", RealKind, kNullable, Opt)         \
    C(geofenceLon, "geofence_lon", RealKind, kNullable, Opt)         \
    C(geofenceRadius, "geofence_radius", RealKind, kNullable, Opt)   \
    C(geofenceName, "geofence_name", TextKind, kNullable, Opt)       \
    C(geofenceAddress, "geofence_address", TextKind, kNullable, Opt) \
    C(seenMessage, "seen_message", BoolKind, kNullable, Opt)
TOLVIC_DEFINE_TABLE(Message, MessagesCompanion, $MessagesTable, "message", text, TOLVIC_MESSAGE_COLUMNS)

#define TOLVIC_MESSAGE_RECIPIENT_COLUMNS(C)                        \
    C(id, "id", TextKind, kNotNull, Req)                           \
    C(messageId, "message_id", TextKind, kNotNull, Req)            \
    C(userId, "user_id", TextKind, kNotNull, Req)                  \
    C(deviceId, "device_id", TextKind, kNotNull, Req)              \
    C(status, "status", MessageRecipientStatusKind, kNotNull, Req) \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)          \
    C(updatedAt, "updated_at", TimeKind, kClientNow, Opt)          \
    C(deliveredAt, "delivered_at", TimeKind, kNullable, Opt)       \
    C(readAt, "read_at", TimeKind, kNullable, Opt)
TOLVIC_DEFINE_TABLE(MessageRecipient, MessageRecipientsCompanion, $MessageRecipientsTable, "message_recipient", text,
                    TOLVIC_MESSAGE_RECIPIENT_COLUMNS)

// ---- the four queue tables ----

// Never written by this system: its change record stays internal (no writer uses it).
#define TOLVIC_MESSAGE_TO_DECRYPT_COLUMNS(C)                       \
    C(id, "id", TextKind, kNotNull, Req)                           \
    C(conversationId, "conversation_id", TextKind, kNotNull, Req)  \
    C(messageId, "message_id", TextKind, kNotNull, Req)            \
    C(senderId, "sender_id", TextKind, kNotNull, Req)              \
    C(senderDeviceId, "sender_device_id", TextKind, kNotNull, Req) \
    C(sessionId, "session_id", TextKind, kNotNull, Req)            \
    C(keyType, "key_type", MessageKeyTypeKind, kNotNull, Req)      \
    C(ciphertext, "ciphertext", TextKind, kNotNull | kSecret, Req) \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)
TOLVIC_DEFINE_TABLE(MessageToDecrypt, MessageToDecryptsChanges, $MessageToDecryptsTable, "message_to_decrypt", text,
                    TOLVIC_MESSAGE_TO_DECRYPT_COLUMNS)

#define TOLVIC_MESSAGE_TO_ENCRYPT_COLUMNS(C)                           \
    C(id, "id", TextKind, kNotNull, Req)                               \
    C(messageId, "message_id", TextKind, kNotNull, Req)                \
    C(conversationId, "conversation_id", TextKind, kNotNull, Req)      \
    C(plaintext, "plaintext", TextKind, kNotNull | kSecret, Req)       \
    C(notifyReceiver, "notify_receiver", BoolKind, kNotNull, Req)      \
    C(receiverDeviceId, "receiver_device_id", TextKind, kNotNull, Req) \
    C(notify, "notify", BoolKind, kNotNull, Req)                       \
    C(mentioned, "mentioned", BoolKind, kNotNull, Req)                 \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)
TOLVIC_DEFINE_TABLE(MessageToEncrypt, MessageToEncryptsCompanion, $MessageToEncryptsTable, "message_to_encrypt", text,
                    TOLVIC_MESSAGE_TO_ENCRYPT_COLUMNS)

#define TOLVIC_MESSAGE_TO_SEND_COLUMNS(C)                                     \
    C(id, "id", TextKind, kNotNull, Req)                                      \
    C(messageId, "message_id", TextKind, kNotNull, Req)                       \
    C(conversationId, "conversation_id", TextKind, kNotNull, Req)             \
    C(recipientDeviceId, "recipient_device_id", TextKind, kNotNull, Req)      \
    C(sessionId, "session_id", TextKind, kNotNull, Req)                       \
    C(keyType, "key_type", MessageKeyTypeKind, kNotNull, Req)                 \
    C(ciphertext, "ciphertext", TextKind, kNotNull | kSecret, Req)            \
    C(backupPlaintext, "backup_plaintext", TextKind, kNotNull | kSecret, Req) \
    C(mentioned, "mentioned", BoolKind, kNotNull, Req)                        \
    C(notify, "notify", BoolKind, kNotNull, Req)                              \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)
TOLVIC_DEFINE_TABLE(MessageToSend, MessageToSendsCompanion, $MessageToSendsTable, "message_to_send", text, TOLVIC_MESSAGE_TO_SEND_COLUMNS)

// ---- my_location_message, read_receipts_to_send, request_message, system_message ----

#define TOLVIC_MY_LOCATION_MESSAGE_COLUMNS(C)           \
    C(id, "id", IntKind, kAutoIncrement, Opt)           \
    C(messageId, "message_id", TextKind, kNotNull, Req) \
    C(lat, "lat", RealKind, kNotNull, Req)              \
    C(lon, "lon", RealKind, kNotNull, Req)
TOLVIC_DEFINE_TABLE(MyLocationMessage, MyLocationMessagesCompanion, $MyLocationMessagesTable, "my_location_message", autoIncrement,
                    TOLVIC_MY_LOCATION_MESSAGE_COLUMNS)

// Never written by this system: its change record stays internal (no writer uses it).
#define TOLVIC_READ_RECEIPTS_TO_SEND_COLUMNS(C)                    \
    C(id, "id", TextKind, kNotNull, Req)                           \
    C(messageId, "message_id", TextKind, kNotNull, Req)            \
    C(conversationId, "conversation_id", TextKind, kNotNull, Req)  \
    C(senderId, "sender_id", TextKind, kNotNull, Req)              \
    C(readerUserId, "reader_user_id", TextKind, kNotNull, Req)     \
    C(readerDeviceId, "reader_device_id", TextKind, kNotNull, Req) \
    C(createdAt, "created_at", TimeKind, kClientNow, Opt)
TOLVIC_DEFINE_TABLE(ReadReceiptsToSend, ReadReceiptsToSendsChanges, $ReadReceiptsToSendsTable, "read_receipts_to_send", text,
                    TOLVIC_READ_RECEIPTS_TO_SEND_COLUMNS)

#define TOLVIC_REQUEST_MESSAGE_COLUMNS(C)                  \
    C(id, "id", IntKind, kAutoIncrement, Opt)              \
    C(messageId, "message_id", TextKind, kNotNull, Req)    \
    C(type, "type", RequestMessageTypeKind, kNotNull, Req) \
    C(filename, "filename", TextKind, kNullable, Opt)      \
    C(referencedMessageId, "referenced_message_id", TextKind, kNotNull, Req)
TOLVIC_DEFINE_TABLE(RequestMessage, RequestMessagesCompanion, $RequestMessagesTable, "request_message", autoIncrement,
                    TOLVIC_REQUEST_MESSAGE_COLUMNS)

#define TOLVIC_SYSTEM_MESSAGE_COLUMNS(C)                                         \
    C(id, "id", IntKind, kAutoIncrement, Opt)                                    \
    C(messageId, "message_id", TextKind, kNotNull, Req)                          \
    C(subjectDeviceId, "subject_device_id", TextKind, kNotNull, Req)             \
    C(subjectUserId, "subject_user_id", TextKind, kNotNull, Req)                 \
    C(subjectConversationId, "subject_conversation_id", TextKind, kNotNull, Req) \
    C(type, "type", SystemMessageTypeKind, kNotNull, Req)
TOLVIC_DEFINE_TABLE(SystemMessage, SystemMessagesCompanion, $SystemMessagesTable, "system_message", autoIncrement,
                    TOLVIC_SYSTEM_MESSAGE_COLUMNS)

// ---- text_message, text_message_mention ----

#define TOLVIC_TEXT_MESSAGE_COLUMNS(C)                  \
    C(id, "id", IntKind, kAutoIncrement, Opt)           \
    C(messageId, "message_id", TextKind, kNotNull, Req) \
    C(text_, "text", TextKind, kNotNull | kSecret, Req)
TOLVIC_DEFINE_TABLE(TextMessage, TextMessagesCompanion, $TextMessagesTable, "text_message", autoIncrement, TOLVIC_TEXT_MESSAGE_COLUMNS)

#define TOLVIC_TEXT_MESSAGE_MENTION_COLUMNS(C)                  \
    C(id, "id", IntKind, kAutoIncrement, Opt)                   \
    C(textMessageId, "text_message_id", IntKind, kNotNull, Req) \
    C(userId, "user_id", TextKind, kNotNull, Req)               \
    C(startIndex, "start_index", IntKind, kNotNull, Req)        \
    C(length, "length", IntKind, kNotNull, Req)
TOLVIC_DEFINE_TABLE(TextMessageMention, TextMessageMentionsCompanion, $TextMessageMentionsTable, "text_message_mention", autoIncrement,
                    TOLVIC_TEXT_MESSAGE_MENTION_COLUMNS)

} // namespace tolvic
