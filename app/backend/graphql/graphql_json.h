#pragma once

#include "backend/graphql/type_failure.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Reading, writing, equality and hashing helpers shared by the generated operation types.
namespace tolvic::graphql {

using Json = nlohmann::ordered_json;

// The value under `key`, or JSON null when the key is absent.
const Json &valueAt(const Json &object, const char *key);

// Fails unless `json` is an object; `owner` names the class being read.
void expectObject(const Json &json, const char *owner);

QString readString(const Json &object, const char *key, const char *owner);
std::optional<QString> readNullableString(const Json &object, const char *key, const char *owner);
qint64 readInt(const Json &object, const char *key, const char *owner);
std::optional<qint64> readNullableInt(const Json &object, const char *key, const char *owner);
bool readBool(const Json &object, const char *key, const char *owner);
std::optional<bool> readNullableBool(const Json &object, const char *key, const char *owner);
// Enum fields arrive as text; the caller maps the text to the enum.
QString readEnumText(const Json &object, const char *key, const char *owner);
std::optional<QString> readNullableEnumText(const Json &object, const char *key, const char *owner);
QStringList readStringList(const Json &object, const char *key, const char *owner);
// The nested object under `key` (must be an object), or nullptr when it is null or absent.
const Json *readNullableObject(const Json &object, const char *key, const char *owner);
const Json &readObject(const Json &object, const char *key, const char *owner);
const Json &readArray(const Json &object, const char *key, const char *owner);

template<typename T, typename Read>
std::vector<T> readObjectList(const Json &object, const char *key, const char *owner, Read read)
{
    const Json &array = readArray(object, key, owner);
    std::vector<T> out;
    out.reserve(array.size());
    for (const Json &element : array)
        out.push_back(read(element));
    return out;
}

// Logs an element of a list that could not be read and is left out (its id when it has one).
void logSkippedElement(const char *owner, const char *key, std::size_t index, const Json &element,
                       const TypeFailure &failure);

Json writeString(const QString &value);
Json writeNullableString(const std::optional<QString> &value);
Json writeStringList(const QStringList &values);

template<typename T>
Json writeNullable(const std::optional<T> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

template<typename T>
Json writeObjectList(const std::vector<T> &values)
{
    Json array = Json::array();
    for (const T &value : values)
        array.push_back(value.toJson());
    return array;
}

// Ordered combination of hashes.
inline std::size_t combine(std::size_t seed, std::size_t value)
{
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Stands for an optional variable that was not given; differs from the hash of a null value.
inline constexpr std::size_t kAbsentMarker = 0x5bd1e9955bd1e995ULL;
inline constexpr std::size_t kNullHash = 0x27d4eb2fULL;

std::size_t hashValue(const QString &value);
std::size_t hashValue(const QStringList &values);
std::size_t hashValue(const Json &value);
inline std::size_t hashValue(qint64 value) { return std::hash<qint64>{}(value); }
inline std::size_t hashValue(bool value) { return value ? 1231 : 1237; }

template<typename E>
    requires std::is_enum_v<E>
std::size_t hashValue(E value)
{
    return std::hash<std::underlying_type_t<E>>{}(static_cast<std::underlying_type_t<E>>(value));
}

template<typename T>
    requires requires(const T &t) { t.hash(); }
std::size_t hashValue(const T &value)
{
    return value.hash();
}

template<typename T>
std::size_t hashValue(const std::vector<T> &values)
{
    std::size_t seed = values.size();
    for (const T &value : values)
        seed = combine(seed, hashValue(value));
    return seed;
}

template<typename T>
std::size_t hashValue(const std::optional<T> &value)
{
    return value ? hashValue(*value) : kNullHash;
}

} // namespace tolvic::graphql
