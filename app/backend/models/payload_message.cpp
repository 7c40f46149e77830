/*
 * Converts messages between their structs and JSON, and renders them for display with the private
 * fields masked. Reading starts at PayloadMessage::fromJsonText, which parses the text and hands
 * the tree to nested fromJson calls; the small read helpers check each field's presence, type and
 * range and throw PayloadFormatException on the first one that does not fit. Writing runs the
 * other way through nested toJson calls, and the hash functions reuse those same trees. Enum codes
 * are checked before they are cast, because the toString tables index by them.
 */
#include "backend/models/payload_message.h"

#include <QHash>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tolvic {

namespace {

using Json = nlohmann::ordered_json;

// Stands in for message text, keys, file names, coordinates and addresses in the toString results.
// A new field with private content should be printed through it too.
const QString kHidden = QStringLiteral("***");
// 100,000,000 days of 86,400,000 ms each. In microseconds the limit is 8.64e18, still below the
// 64-bit maximum of about 9.22e18.
constexpr std::int64_t kMaxTimeMs = 8'640'000'000'000'000;

// Builds texts such as: Unreadable PayloadMessage: "channel" is missing. Callers pass only fixed
// words, so the offending value stays out of the exception. Being noreturn, it can also end a
// switch branch or a check in a function that must return a value.
[[noreturn]] void fail(const char *owner, const char *key, const char *problem)
{
    throw PayloadFormatException(
        QStringLiteral("Unreadable %1: \"%2\" %3").arg(QLatin1String(owner), QLatin1String(key), QLatin1String(problem)));
}

void expectObject(const Json &json, const char *owner)
{
    // Runs before any key lookup. A find on an array or number simply reports nothing found, so
    // without this check the error would blame a missing key instead of the wrong shape.
    if (!json.is_object())
        throw PayloadFormatException(QStringLiteral("Unreadable %1: not a JSON object").arg(QLatin1String(owner)));
}

// The value under `key`, or nullptr when the key is absent or null.
const Json *present(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    // Points into the caller's object, so it is valid only while that object lives and is not
    // changed.
    return &*it;
}

// Null counts as missing here, because present treats both alike. The returned reference borrows
// from the object passed in.
const Json &required(const Json &object, const char *key, const char *owner)
{
    const auto *value = present(object, key);
    if (!value)
        fail(owner, key, "is missing");
    return *value;
}

// The value must already be known to be a string. On another type get_ref throws the JSON
// library's own exception, not PayloadFormatException, so callers test is_string first.
QString toQString(const Json &value)
{
    return QString::fromStdString(value.get_ref<const std::string &>());
}

QString readText(const Json &object, const char *key, const char *owner)
{
    const auto &value = required(object, key, owner);
    if (!value.is_string())
        fail(owner, key, "is not a text");
    return toQString(value);
}

// Only an absent or null field gives an empty result. A value of the wrong type, such as a number,
// still fails instead of being taken as absent.
std::optional<QString> readOptionalText(const Json &object, const char *key, const char *owner)
{
    const auto *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        fail(owner, key, "is not a text");
    return toQString(*value);
}

// Integers accept any JSON number and drop the fraction; a number beyond 64 bits is unreadable.
std::int64_t numberToInteger(const Json &value, const char *key, const char *owner)
{
    // Must come before the is_number_integer test, which is also true for unsigned values. The
    // parser stores 5 as unsigned and -5 as signed, so ordinary positive numbers take this branch,
    // and one above 2^63 - 1 is refused here instead of wrapping to a negative.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            fail(owner, key, "is out of range");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (!value.is_number_float())
        fail(owner, key, "is not a number");
    // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2. The range is checked before
    // the cast below, since casting a double that does not fit is undefined behaviour.
    const double truncated = std::trunc(value.get<double>());
    // -2^63 <= n < 2^63; NaN fails both comparisons.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0))
        fail(owner, key, "is out of range");
    return static_cast<std::int64_t>(truncated);
}

std::int64_t readInteger(const Json &object, const char *key, const char *owner)
{
    return numberToInteger(required(object, key, owner), key, owner);
}

int readInt32(const Json &object, const char *key, const char *owner)
{
    const auto value = readInteger(object, key, owner);
    // Narrowing comes after the 64-bit read, so 2147483648 is reported as out of range instead of
    // turning into a negative int.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        fail(owner, key, "is out of range");
    return static_cast<int>(value);
}

// Whole numbers are accepted as well, so a latitude written as 52 reads as 52.0.
double readDouble(const Json &object, const char *key, const char *owner)
{
    const auto &value = required(object, key, owner);
    if (!value.is_number())
        fail(owner, key, "is not a number");
    return value.get<double>();
}

// Only JSON true and false pass; 0, 1 and texts are refused.
bool readBool(const Json &object, const char *key, const char *owner)
{
    const auto &value = required(object, key, owner);
    if (!value.is_boolean())
        fail(owner, key, "is not a boolean");
    return value.get<bool>();
}

std::optional<bool> readOptionalBool(const Json &object, const char *key, const char *owner)
{
    const auto *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        fail(owner, key, "is not a boolean");
    return value->get<bool>();
}

// For fields whose key is written even when empty, as null. writeOptionalMember leaves the key out
// instead; present reads both forms back as empty.
Json textOrNull(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

QString optionalText(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

// T needs a static fromJson. A member that is there but malformed makes the whole read fail, since
// the exception from T::fromJson passes through.
template<typename T>
std::optional<T> readOptionalMember(const Json &object, const char *key)
{
    const auto *value = present(object, key);
    if (!value)
        return std::nullopt;
    return T::fromJson(*value);
}

// Writes no key at all for an empty member, so the output holds only what is set.
template<typename T>
void writeOptionalMember(Json &object, const char *key, const std::optional<T> &value)
{
    if (value)
        object[key] = value->toJson();
}

template<typename T>
QString memberText(const std::optional<T> &value)
{
    return value ? value->toString() : QStringLiteral("null");
}

QString channelText(MessageChannel channel)
{
    switch (channel) {
    case MessageChannel::tolvicOn:
        return QStringLiteral("MessageChannel.tolvicOn");
    case MessageChannel::tolvicOff:
        return QStringLiteral("MessageChannel.tolvicOff");
    case MessageChannel::system:
        return QStringLiteral("MessageChannel.system");
    }
    return QStringLiteral("MessageChannel.unknown");
}

// The payload writes `system` as -1; the database keeps it as 2.
int channelCode(MessageChannel channel)
{
    // Must stay the inverse of channelFromCode: 0 and 1 go out unchanged, system goes out as -1.
    return channel == MessageChannel::system ? -1 : static_cast<int>(channel);
}

// Takes payload codes only, so the database's 2 is refused here. The switch works on the full
// 64-bit value, so a huge number cannot wrap into a valid code.
MessageChannel channelFromCode(std::int64_t code)
{
    switch (code) {
    case 0:
        return MessageChannel::tolvicOn;
    case 1:
        return MessageChannel::tolvicOff;
    case -1:
        return MessageChannel::system;
    default:
        fail("PayloadMessage", "channel", "has an unknown code");
    }
}

CommandType commandTypeFromCode(std::int64_t code)
{
    // The bounds match the six entries of the name table in toString(CommandType), which is
    // indexed without a further check. A new command needs both changed.
    if (code < 0 || code > 5)
        fail("CommandPayload", "commandType", "has an unknown code");
    return static_cast<CommandType>(code);
}

SystemPayloadType systemTypeFromCode(std::int64_t code)
{
    // The upper bound relies on userScreenRecorded being the last enumerator. A type added after
    // it needs this bound moved and a name appended to the table in toString(SystemPayloadType).
    if (code < 0 || code > static_cast<int>(SystemPayloadType::userScreenRecorded))
        fail("SystemPayload", "messageType", "has an unknown code");
    return static_cast<SystemPayloadType>(code);
}

RequestPayloadType requestTypeFromCode(std::int64_t code)
{
    // The codes have a gap, so they are listed one by one: a range test from -3 to 2 would also
    // let -1 and -2 through.
    switch (code) {
    case 0:
    case 1:
    case 2:
    case -3:
        return static_cast<RequestPayloadType>(code);
    default:
        fail("RequestPayload", "requestType", "has an unknown code");
    }
}

QString number(double value)
{
    // Seventeen significant digits are enough to tell any two different doubles apart, at the
    // price of long forms: 0.1 prints as 0.10000000000000001.
    return QString::number(value, 'g', 17);
}

// Hashes a JSON value so that values equal as doubles (0.0 and -0.0) hash alike.
std::size_t hashJson(const Json &json, std::size_t seed)
{
    switch (json.type()) {
    case Json::value_t::object:
        // Each key is hashed into the seed used for its value, so the same value under another key
        // gives another chain. Keys are visited in insertion order, so this relies on toJson
        // adding them in one fixed order.
        for (const auto &[key, value] : json.items())
            seed = hashJson(value, ::qHash(QByteArray::fromStdString(key), seed));
        return seed;
    case Json::value_t::array:
        // The running seed links the items, so their order matters to the hash, as it does to list
        // equality. An empty array returns the seed unchanged.
        for (const auto &value : json)
            seed = hashJson(value, seed);
        return seed;
    case Json::value_t::string:
        return ::qHash(QByteArray::fromStdString(json.get_ref<const std::string &>()), seed);
    case Json::value_t::boolean:
        return ::qHash(json.get<bool>(), seed);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
        // Integers go through double too, so 1 and 1.0 hash alike. Above 2^53 neighbouring
        // integers can share a hash, which costs a collision but does not break the rule that
        // equal values hash equally.
        const double value = json.get<double>();
        return ::qHash(value == 0 ? 0.0 : value, seed);
    }
    default:
        // Null lands here and still changes the seed, so a field written as null takes part in the
        // hash.
        return ::qHash(0, seed);
    }
}

} // namespace

QString toString(CommandType value)
{
    // Indexed by the enumerator's number, so the order must follow the enum. The index is not
    // checked here; commandTypeFromCode keeps values read from JSON within 0 to 5.
    static const char *const names[] = {
        "unknown", "deleteMessage", "markMessageRead", "clearConversationMine", "clearConversationAll", "decryptionError"};
    return QStringLiteral("CommandType.") + QLatin1String(names[static_cast<int>(value)]);
}

QString toString(SystemPayloadType value)
{
    // Position is the enumerator's number, as in the command table, and systemTypeFromCode bounds
    // what arrives from JSON.
    static const char *const names[] = {"unknown",
                                        "adminAddedUser",
                                        "adminKickedUser",
                                        "userExitedGroup",
                                        "userBecameAdmin",
                                        "chatCleanedByAdmin",
                                        "privateChatCreated",
                                        "userChangedDevice",
                                        "userDeletedAccount",
                                        "userScreenshotted",
                                        "decryptionError",
                                        "userScreenRecorded"};
    return QStringLiteral("SystemPayloadType.") + QLatin1String(names[static_cast<int>(value)]);
}

QString toString(RequestPayloadType value)
{
    // A switch and not a name table, because one of the codes is -3, which would index before the
    // start of an array.
    switch (value) {
    case RequestPayloadType::unknown:
        return QStringLiteral("RequestPayloadType.unknown");
    case RequestPayloadType::requestToSave:
        return QStringLiteral("RequestPayloadType.requestToSave");
    case RequestPayloadType::acceptRelease:
        return QStringLiteral("RequestPayloadType.acceptRelease");
    case RequestPayloadType::declined:
        return QStringLiteral("RequestPayloadType.declined");
    }
    return QStringLiteral("RequestPayloadType.unknown");
}

// --- UserMention

Json UserMention::toJson() const
{
    // The ordered JSON type keeps keys in the order they are added, so equal values give the same
    // text. The same holds for the other toJson methods.
    Json json = Json::object();
    json["userId"] = userId.toStdString();
    json["startIndex"] = startIndex;
    json["length"] = length;
    return json;
}

UserMention UserMention::fromJson(const Json &json)
{
    expectObject(json, "UserMention");
    return UserMention{readText(json, "userId", "UserMention"), readInt32(json, "startIndex", "UserMention"),
                       readInt32(json, "length", "UserMention")};
}

QString UserMention::toString() const
{
    return QStringLiteral("UserMention(userId: %1, startIndex: %2, length: %3)").arg(userId).arg(startIndex).arg(length);
}

// --- TextPayload

Json TextPayload::toJson() const
{
    Json json = Json::object();
    json["text"] = text.toStdString();
    // A missing list writes no key while an empty one writes [], so the two stay distinct after a
    // round trip. They also compare and hash as different.
    if (mentions) {
        Json list = Json::array();
        for (const auto &mention : *mentions)
            list.push_back(mention.toJson());
        json["mentions"] = std::move(list);
    }
    return json;
}

TextPayload TextPayload::fromJson(const Json &json)
{
    expectObject(json, "TextPayload");
    TextPayload payload;
    payload.text = readText(json, "text", "TextPayload");
    // The list is filled in a local and moved in at the end. One malformed mention throws out of
    // the loop and fails the entire text payload; bad entries are not skipped.
    if (const auto *list = present(json, "mentions")) {
        if (!list->is_array())
            fail("TextPayload", "mentions", "is not a list");
        QList<UserMention> mentions;
        for (const auto &item : *list)
            mentions.append(UserMention::fromJson(item));
        payload.mentions = std::move(mentions);
    }
    return payload;
}

QString TextPayload::toString() const
{
    QString mentionText = QStringLiteral("null");
    if (mentions) {
        QStringList parts;
        for (const auto &mention : *mentions)
            parts.append(mention.toString());
        mentionText = QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    // The text is masked but the mentions are printed with their user ids. Passing both values to
    // one arg call fills them in a single pass, so a percent sign inside a value is not taken as a
    // placeholder.
    return QStringLiteral("TextPayload(text: %1, mentions: %2)").arg(kHidden, mentionText);
}

// --- AttachmentPayload

Json AttachmentPayload::toJson() const
{
    Json json = Json::object();
    json["filename"] = filename.toStdString();
    json["aesKey"] = aesKey.toStdString();
    json["hmacKey"] = hmacKey.toStdString();
    json["mimeType"] = mimeType.toStdString();
    json["attachmentId"] = attachmentId.toStdString();
    json["thumbnailId"] = thumbnailId.toStdString();
    json["isLocked"] = isLocked;
    return json;
}

AttachmentPayload AttachmentPayload::fromJson(const Json &json)
{
    constexpr const char *owner = "AttachmentPayload";
    expectObject(json, owner);
    AttachmentPayload payload;
    payload.filename = readText(json, "filename", owner);
    payload.aesKey = readText(json, "aesKey", owner);
    payload.hmacKey = readText(json, "hmacKey", owner);
    payload.mimeType = readText(json, "mimeType", owner);
    payload.attachmentId = readText(json, "attachmentId", owner);
    payload.thumbnailId = readText(json, "thumbnailId", owner);
    // An absent or null flag means locked. A flag of another type is still an error.
    payload.isLocked = readOptionalBool(json, "isLocked", owner).value_or(true);
    return payload;
}

QString AttachmentPayload::toString() const
{
    // The marker %1 appears three times, so a single kHidden masks the file name and both keys.
    // The ids and the MIME type stay readable.
    return QStringLiteral(
               "AttachmentPayload(filename: %1, aesKey: %1, hmacKey: %1, mimeType: %2, attachmentId: %3, thumbnailId: %4, isLocked: %5)")
        .arg(kHidden, mimeType, attachmentId, thumbnailId, isLocked ? QStringLiteral("true") : QStringLiteral("false"));
}

// --- GiphyPayload

Json GiphyPayload::toJson() const
{
    Json json = Json::object();
    json["giphy"] = giphy.toStdString();
    return json;
}

GiphyPayload GiphyPayload::fromJson(const Json &json)
{
    expectObject(json, "GiphyPayload");
    return GiphyPayload{readText(json, "giphy", "GiphyPayload")};
}

QString GiphyPayload::toString() const
{
    // Printed unmasked, unlike the text of a TextPayload.
    return QStringLiteral("GiphyPayload(giphy: %1)").arg(giphy);
}

// --- LocationPayload

Json LocationPayload::toJson() const
{
    Json json = Json::object();
    json["lat"] = lat;
    json["lon"] = lon;
    return json;
}

LocationPayload LocationPayload::fromJson(const Json &json)
{
    expectObject(json, "LocationPayload");
    return LocationPayload{readDouble(json, "lat", "LocationPayload"), readDouble(json, "lon", "LocationPayload")};
}

QString LocationPayload::toString() const
{
    // Both coordinates share one marker, so the output does not even show whether they are equal.
    return QStringLiteral("LocationPayload(lat: %1, lon: %1)").arg(kHidden);
}

// --- CommandPayload

Json CommandPayload::toJson() const
{
    Json json = Json::object();
    // The enumerator's number is what gets written, so renumbering CommandType would change the
    // meaning of messages already written.
    json["commandType"] = static_cast<int>(commandType);
    json["commandUuid"] = commandUuid.toStdString();
    return json;
}

CommandPayload CommandPayload::fromJson(const Json &json)
{
    expectObject(json, "CommandPayload");
    CommandPayload payload;
    // Read at 64 bits and range-checked before the cast. Casting first could turn an oversized
    // number into a valid code.
    payload.commandType = commandTypeFromCode(readInteger(json, "commandType", "CommandPayload"));
    payload.commandUuid = readText(json, "commandUuid", "CommandPayload");
    return payload;
}

QString CommandPayload::toString() const
{
    // The tolvic:: prefix is needed because the member toString hides the free functions of the
    // same name inside this class.
    return QStringLiteral("CommandPayload(commandType: %1, commandUuid: %2)").arg(tolvic::toString(commandType), commandUuid);
}

// --- SystemPayload

Json SystemPayload::toJson() const
{
    Json json = Json::object();
    json["messageType"] = static_cast<int>(messageType);
    // The three subjects keep their keys even when empty, as null, unlike the optional members of
    // MessagePayload.
    json["subjectDevice"] = textOrNull(subjectDevice);
    json["subjectUser"] = textOrNull(subjectUser);
    json["subjectConversation"] = textOrNull(subjectConversation);
    return json;
}

SystemPayload SystemPayload::fromJson(const Json &json)
{
    constexpr const char *owner = "SystemPayload";
    expectObject(json, owner);
    SystemPayload payload;
    payload.messageType = systemTypeFromCode(readInteger(json, "messageType", owner));
    // The subjects may be absent or null whatever the message type is; no check here ties a type
    // to the subjects it comes with.
    payload.subjectDevice = readOptionalText(json, "subjectDevice", owner);
    payload.subjectUser = readOptionalText(json, "subjectUser", owner);
    payload.subjectConversation = readOptionalText(json, "subjectConversation", owner);
    return payload;
}

QString SystemPayload::toString() const
{
    return QStringLiteral("SystemPayload(messageType: %1, subjectDevice: %2, subjectUser: %3, subjectConversation: %4)")
        .arg(tolvic::toString(messageType), optionalText(subjectDevice), optionalText(subjectUser), optionalText(subjectConversation));
}

// --- RequestPayload

Json RequestPayload::toJson() const
{
    Json json = Json::object();
    // Goes out as the raw enumerator value, including the negative one, which requestTypeFromCode
    // accepts again.
    json["requestType"] = static_cast<int>(requestType);
    json["filename"] = textOrNull(filename);
    json["messageId"] = messageId.toStdString();
    return json;
}

RequestPayload RequestPayload::fromJson(const Json &json)
{
    constexpr const char *owner = "RequestPayload";
    expectObject(json, owner);
    RequestPayload payload;
    payload.requestType = requestTypeFromCode(readInteger(json, "requestType", owner));
    payload.filename = readOptionalText(json, "filename", owner);
    payload.messageId = readText(json, "messageId", owner);
    return payload;
}

QString RequestPayload::toString() const
{
    // A file name is masked, but a missing one prints as null, so the output still tells whether a
    // name was given.
    return QStringLiteral("RequestPayload(requestType: %1, filename: %2, messageId: %3)")
        .arg(tolvic::toString(requestType), filename ? kHidden : QStringLiteral("null"), messageId);
}

// --- CallHistoryPayload

Json CallHistoryPayload::toJson() const
{
    Json json = Json::object();
    json["duration"] = duration;
    json["isVideoCall"] = isVideoCall;
    json["reason"] = reason.toStdString();
    return json;
}

CallHistoryPayload CallHistoryPayload::fromJson(const Json &json)
{
    constexpr const char *owner = "CallHistoryPayload";
    expectObject(json, owner);
    CallHistoryPayload payload;
    payload.duration = readInteger(json, "duration", owner);
    payload.isVideoCall = readBool(json, "isVideoCall", owner);
    // A missing or null reason becomes an empty text, and toJson then writes it as a text, so null
    // does not survive being read and written again.
    payload.reason = readOptionalText(json, "reason", owner).value_or(QString());
    return payload;
}

QString CallHistoryPayload::toString() const
{
    // The first arg call fills %1 with the number; the second then takes the lowest markers left,
    // %2 and %3, in one pass.
    return QStringLiteral("CallHistoryPayload(duration: %1, isVideoCall: %2, reason: %3)")
        .arg(duration)
        .arg(isVideoCall ? QStringLiteral("true") : QStringLiteral("false"), reason);
}

// --- PayloadGeofence

PayloadGeofence PayloadGeofence::copyWith(std::optional<double> newLat, std::optional<double> newLon, std::optional<double> newRadius,
                                          std::optional<QString> newName, std::optional<QString> newAddress) const
{
    // An empty optional keeps the current value. Any given value replaces it, zero and empty texts
    // included: copyWith(0.0, std::nullopt, ...) sets lat to 0 and leaves lon as it was.
    return PayloadGeofence{newLat.value_or(lat), newLon.value_or(lon), newRadius.value_or(radius), newName.value_or(name),
                           newAddress.value_or(address)};
}

Json PayloadGeofence::toJson() const
{
    Json json = Json::object();
    json["lat"] = lat;
    json["lon"] = lon;
    json["radius"] = radius;
    json["name"] = name.toStdString();
    json["address"] = address.toStdString();
    return json;
}

PayloadGeofence PayloadGeofence::fromJson(const Json &json)
{
    constexpr const char *owner = "PayloadGeofence";
    expectObject(json, owner);
    PayloadGeofence geofence;
    // The coordinates and radius are mandatory, while the name and address may be absent or null.
    geofence.lat = readDouble(json, "lat", owner);
    geofence.lon = readDouble(json, "lon", owner);
    geofence.radius = readDouble(json, "radius", owner);
    geofence.name = readOptionalText(json, "name", owner).value_or(QStringLiteral("''"));
    geofence.address = readOptionalText(json, "address", owner).value_or(QStringLiteral("''"));
    return geofence;
}

QString PayloadGeofence::toString() const
{
    // Only the radius is shown. The name and address are masked along with the coordinates because
    // they reveal the place just as well.
    return QStringLiteral("PayloadGeofence(lat: %1, lon: %1, radius: %2, name: %1, address: %1)").arg(kHidden, number(radius));
}

// --- MessagePayload

Json MessagePayload::toJson() const
{
    Json json = Json::object();
    // Each kind appears only when set. The key names must match those in fromJson; note that
    // callPayload travels under "call".
    writeOptionalMember(json, "text", text);
    writeOptionalMember(json, "attachment", attachment);
    writeOptionalMember(json, "giphy", giphy);
    writeOptionalMember(json, "myLocation", myLocation);
    writeOptionalMember(json, "command", command);
    writeOptionalMember(json, "system", system);
    writeOptionalMember(json, "request", request);
    writeOptionalMember(json, "call", callPayload);
    return json;
}

MessagePayload MessagePayload::fromJson(const Json &json)
{
    expectObject(json, "MessagePayload");
    MessagePayload payload;
    // Any number of kinds may be present, including none: an empty object reads without error and
    // gives a payload with nothing set. Unknown keys are ignored.
    payload.text = readOptionalMember<TextPayload>(json, "text");
    payload.attachment = readOptionalMember<AttachmentPayload>(json, "attachment");
    payload.giphy = readOptionalMember<GiphyPayload>(json, "giphy");
    payload.myLocation = readOptionalMember<LocationPayload>(json, "myLocation");
    payload.command = readOptionalMember<CommandPayload>(json, "command");
    payload.system = readOptionalMember<SystemPayload>(json, "system");
    payload.request = readOptionalMember<RequestPayload>(json, "request");
    payload.callPayload = readOptionalMember<CallHistoryPayload>(json, "call");
    return payload;
}

QString MessagePayload::toString() const
{
    return QStringLiteral(
               "MessagePayload(text: %1, attachment: %2, giphy: %3, myLocation: %4, command: %5, system: %6, request: %7, callPayload: %8)")
        .arg(memberText(text), memberText(attachment), memberText(giphy), memberText(myLocation), memberText(command), memberText(system),
             memberText(request), memberText(callPayload));
}

// --- PayloadMessage

Json PayloadMessage::toJson() const
{
    Json json = Json::object();
    json["senderDeviceId"] = senderDeviceId.toStdString();
    json["channel"] = channelCode(channel);
    // Anything finer than a millisecond is dropped here, so a createdAt with extra microseconds
    // does not compare equal after a round trip.
    json["createdAt"] = createdAt.millisecondsSinceEpoch();
    writeOptionalMember(json, "geofence", geofence);
    // Written even when empty, because fromJson requires the key and accepts [].
    Json list = Json::array();
    for (const auto &payload : payloads)
        list.push_back(payload.toJson());
    json["payloads"] = std::move(list);
    // As with mentions, no list and an empty list are kept apart: the first writes no key, the
    // second writes [].
    if (readReceiptDeviceIds) {
        Json ids = Json::array();
        for (const auto &id : *readReceiptDeviceIds)
            ids.push_back(id.toStdString());
        json["readReceiptDeviceIds"] = std::move(ids);
    }
    if (quoteUuid)
        json["quoteUuid"] = quoteUuid->toStdString();
    if (burnDuration)
        json["burnDuration"] = *burnDuration;
    return json;
}

PayloadMessage PayloadMessage::fromJson(const Json &json)
{
    constexpr const char *owner = "PayloadMessage";
    expectObject(json, owner);
    PayloadMessage message;
    message.senderDeviceId = readText(json, "senderDeviceId", owner);
    message.channel = channelFromCode(readInteger(json, "channel", owner));
    const auto createdAtMs = readInteger(json, "createdAt", owner);
    // Times beyond +-100,000,000 days (the widest a sender's clock can write) cannot be held.
    if (createdAtMs < -kMaxTimeMs || createdAtMs > kMaxTimeMs)
        fail(owner, "createdAt", "is out of range");
    // The range check above must come first, so that the time also fits once it is held in
    // microseconds.
    message.createdAt = Timestamp::fromMillisecondsSinceEpoch(createdAtMs);
    message.geofence = readOptionalMember<PayloadGeofence>(json, "geofence");
    // The list itself is mandatory but may be empty. Such a message reads fine, yet messageType
    // throws on it.
    const auto &list = required(json, "payloads", owner);
    if (!list.is_array())
        fail(owner, "payloads", "is not a list");
    for (const auto &item : list)
        message.payloads.append(MessagePayload::fromJson(item));
    if (const auto *ids = present(json, "readReceiptDeviceIds")) {
        if (!ids->is_array())
            fail(owner, "readReceiptDeviceIds", "is not a list");
        QStringList values;
        for (const auto &id : *ids) {
            // Each item is tested before toQString, so a bad id surfaces as PayloadFormatException
            // and not as the JSON library's type error.
            if (!id.is_string())
                fail(owner, "readReceiptDeviceIds", "holds a value that is not a text");
            values.append(toQString(id));
        }
        message.readReceiptDeviceIds = std::move(values);
    }
    message.quoteUuid = readOptionalText(json, "quoteUuid", owner);
    // Absent or null means no duration, while 0 is kept as a set value. A fraction is dropped, so
    // 30.5 reads as 30.
    if (const auto *burn = present(json, "burnDuration"))
        message.burnDuration = numberToInteger(*burn, "burnDuration", owner);
    return message;
}

QString PayloadMessage::toJsonText() const
{
    return QString::fromStdString(toJson().dump());
}

PayloadMessage PayloadMessage::fromJsonText(const QString &text)
{
    Json json;
    try {
        // The parser's exception is replaced because its text can quote part of the input, which
        // here is message content. The fromJson call stays outside the try block, so its errors
        // keep the name of the failing field.
        json = Json::parse(text.toStdString());
    } catch (const Json::exception &) {
        throw PayloadFormatException(QStringLiteral("Unreadable PayloadMessage: not JSON"));
    }
    return fromJson(json);
}

QString PayloadMessage::toString() const
{
    QStringList payloadTexts;
    for (const auto &payload : payloads)
        payloadTexts.append(payload.toString());
    // Masking is left to the nested toString calls. What is printed directly here, such as device
    // ids, the quoted id and the burn duration, appears in full.
    return QStringLiteral("PayloadMessage(senderDeviceId: %1, channel: %2, createdAt: %3, geofence: %4, payloads: [%5], "
                          "readReceiptDeviceIds: %6, quoteUuid: %7, burnDuration: %8)")
        .arg(senderDeviceId, channelText(channel), createdAt.toString(), memberText(geofence), payloadTexts.join(QStringLiteral(", ")),
             readReceiptDeviceIds ? QLatin1Char('[') + readReceiptDeviceIds->join(QStringLiteral(", ")) + QLatin1Char(']')
                                  : QStringLiteral("null"),
             optionalText(quoteUuid), burnDuration ? QString::number(*burnDuration) : QStringLiteral("null"));
}

bool PayloadMessage::operator==(const PayloadMessage &other) const
{
    // Times are compared in microseconds, finer than the written form. Payloads and device ids
    // must match in order as well as content.
    return senderDeviceId == other.senderDeviceId && channel == other.channel
           && createdAt.microsecondsSinceEpoch() == other.createdAt.microsecondsSinceEpoch() && geofence == other.geofence
           && payloads == other.payloads && readReceiptDeviceIds == other.readReceiptDeviceIds && quoteUuid == other.quoteUuid
           && burnDuration == other.burnDuration;
}

MessageType PayloadMessage::messageType() const
{
    // Two exception types leave this method: std::out_of_range for an empty list, and
    // TextException when the first payload has no kind set. Callers that handle only one will miss
    // the other.
    if (payloads.isEmpty())
        throw std::out_of_range("PayloadMessage has no payloads");
    // Only the first payload decides the type; later ones are not looked at. The order of the
    // tests settles ties: a payload with both text and an attachment counts as text.
    const auto &first = payloads.first();
    if (first.text)
        return MessageType::text;
    if (first.attachment)
        return MessageType::attachment;
    if (first.command)
        return MessageType::command;
    if (first.system)
        return MessageType::system;
    if (first.request)
        return MessageType::request;
    if (first.giphy)
        return MessageType::giphy;
    if (first.myLocation)
        return MessageType::myLocation;
    if (first.callPayload)
        return MessageType::call;
    // Reached when the first payload was read from an empty object, for example.
    throw TextException(QStringLiteral("No valid payload found!"));
}

std::size_t qHash(const UserMention &value, std::size_t seed)
{
    // Hashing the JSON form covers every field that toJson writes, so a new field joins the hash
    // once it is written there. The price is building a temporary tree on each call.
    return hashJson(value.toJson(), seed);
}

std::size_t qHash(const PayloadGeofence &value, std::size_t seed)
{
    // Coordinates go through hashJson's zero handling, so a geofence at latitude -0.0 hashes like
    // one at 0.0, matching their equality.
    return hashJson(value.toJson(), seed);
}

std::size_t qHash(const MessagePayload &value, std::size_t seed)
{
    return hashJson(value.toJson(), seed);
}

std::size_t qHash(const PayloadMessage &value, std::size_t seed)
{
    // createdAt is written in whole milliseconds; equality compares microseconds, which only
    // makes equal values a subset of equal hashes.
    return hashJson(value.toJson(), seed);
}

} // namespace tolvic
