/*
 * Checks single fields of a parsed JSON object, converts them to Qt values, and builds JSON from
 * such values. A read looks the field up, with an absent key counting as null, tests its kind,
 * then converts it or throws a TypeFailure naming owner, key, expected and found kind. Nullable
 * reads turn null or absence into an empty result; the others reject both. Nothing is coerced, so
 * the text "5" is not accepted as an integer.
 */
#include "backend/graphql/graphql_json.h"

#include "backend/logger.h"

#include <cstdint>
#include <limits>

namespace tolvic::graphql {

namespace {

// Lives as long as the program, so valueAt can return a reference to it when there is no element
// to refer to.
const Json kNull = nullptr;

const char *jsonKind(const Json &value)
{
    // The library calls integers and floats alike "number", so an integer out of range is reported
    // as "expected an integer, got number".
    return value.type_name();
}

// JSON keeps non-negative integers unsigned: one past the signed 64-bit range would wrap.
bool isInt64(const Json &value)
{
    // is_number_integer also holds for unsigned values, hence the second test: 9223372036854775807
    // passes, 9223372036854775808 is refused. A float such as 3.0 fails the first test.
    return value.is_number_integer()
           && (!value.is_number_unsigned() || value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()));
}

[[noreturn]] void fail(const char *owner, const char *key, const char *expected, const Json &got)
{
    throw TypeFailure(std::string(owner) + "." + key + ": expected " + expected + ", got " + jsonKind(got));
}

} // namespace

const Json &valueAt(const Json &object, const char *key)
{
    // find yields end() on a value that is not an object, so such input reads as null here instead
    // of throwing.
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

void expectObject(const Json &json, const char *owner)
{
    if (!json.is_object())
        throw TypeFailure(std::string(owner) + ": expected an object, got " + jsonKind(json));
}

QString readString(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (!value.is_string())
        fail(owner, key, "a string", value);
    // get_ref borrows the stored text without copying it and would throw on another kind, so the
    // string check has to come first.
    return QString::fromStdString(value.get_ref<const std::string &>());
}

std::optional<QString> readNullableString(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        fail(owner, key, "a string or null", value);
    return QString::fromStdString(value.get_ref<const std::string &>());
}

qint64 readInt(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (!isInt64(value))
        fail(owner, key, "an integer", value);
    return value.get<qint64>();
}

std::optional<qint64> readNullableInt(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!isInt64(value))
        fail(owner, key, "an integer or null", value);
    return value.get<qint64>();
}

bool readBool(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (!value.is_boolean())
        fail(owner, key, "a boolean", value);
    return value.get<bool>();
}

std::optional<bool> readNullableBool(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_boolean())
        fail(owner, key, "a boolean or null", value);
    return value.get<bool>();
}

QString readEnumText(const Json &object, const char *key, const char *owner)
{
    return readString(object, key, owner);
}

std::optional<QString> readNullableEnumText(const Json &object, const char *key, const char *owner)
{
    return readNullableString(object, key, owner);
}

QStringList readStringList(const Json &object, const char *key, const char *owner)
{
    const Json &array = readArray(object, key, owner);
    QStringList out;
    out.reserve(static_cast<qsizetype>(array.size()));
    for (const Json &element : array) {
        // One element of another kind fails the whole list: ["a", null] throws with "got null",
        // and the message names the list's key, not the position.
        if (!element.is_string())
            fail(owner, key, "a list of strings", element);
        out.push_back(QString::fromStdString(element.get_ref<const std::string &>()));
    }
    return out;
}

// The pointer refers into `object`, so it is valid only while that JSON lives unchanged.
const Json *readNullableObject(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (value.is_null())
        return nullptr;
    if (!value.is_object())
        fail(owner, key, "an object or null", value);
    return &value;
}

const Json &readObject(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (!value.is_object())
        fail(owner, key, "an object", value);
    return value;
}

const Json &readArray(const Json &object, const char *key, const char *owner)
{
    const Json &value = valueAt(object, key);
    if (!value.is_array())
        fail(owner, key, "a list", value);
    return value;
}

void logSkippedElement(const char *owner, const char *key, std::size_t index, const Json &element, const TypeFailure &failure)
{
    QString id;
    // The id only helps to find the element in the log; one that is missing, empty or not a string
    // is logged as "none".
    if (element.is_object()) {
        const Json &value = valueAt(element, "id");
        if (value.is_string())
            id = QString::fromStdString(value.get_ref<const std::string &>());
    }
    // The three texts go into one arg call, which fills %2 to %4 in a single pass; chained calls
    // would treat a "%3" inside an id as a placeholder.
    logger().w(QStringLiteral("Skipping unreadable element %1 of %2.%3 (id: %4)")
                   .arg(index)
                   .arg(QString::fromUtf8(owner), QString::fromUtf8(key), id.isEmpty() ? QStringLiteral("none") : id),
               QString::fromUtf8(failure.what()));
}

Json writeString(const QString &value)
{
    return Json(value.toStdString());
}

Json writeNullableString(const std::optional<QString> &value)
{
    // An empty optional becomes an explicit null, while an empty string stays "".
    return value ? writeString(*value) : Json(nullptr);
}

Json writeStringList(const QStringList &values)
{
    // Starting from array() makes an empty list come out as [] and not as null.
    Json array = Json::array();
    for (const QString &value : values)
        array.push_back(value.toStdString());
    return array;
}

} // namespace tolvic::graphql
