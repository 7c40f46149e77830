#pragma once

#include "backend/graphql/type_failure.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <vector>

// Reading and writing helpers shared by the generated operation types.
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
void logSkippedElement(const char *owner, const char *key, std::size_t index, const Json &element, const TypeFailure &failure);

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

} // namespace tolvic::graphql
