/*
 * Turns a SavedGeofence into compact JSON text and back. The nested geofence is written and read
 * by PayloadGeofence, so only the outer object is checked here, and its faults end in
 * PayloadFormatException.
 */
#include "backend/models/saved_geofence.h"

#include <nlohmann/json.hpp>

namespace tolvic {

namespace {

using Json = nlohmann::ordered_json;

} // namespace

QString SavedGeofence::toJsonText() const
{
    Json json = Json::object();
    json["id"] = id.toStdString();
    json["name"] = name.toStdString();
    json["geofence"] = geofence.toJson();
    json["updatedAt"] = updatedAt;
    return QString::fromStdString(json.dump());
}

SavedGeofence SavedGeofence::fromJsonText(const QString &text)
{
    Json json;
    try {
        json = Json::parse(text.toStdString());
    } catch (const Json::exception &) {
        // The parser's own message can quote the input, so it is not passed on.
        throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: not JSON"));
    }
    // Text such as [] or 5 is valid JSON and gets past the parser, but stops here.
    if (!json.is_object())
        throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: not a JSON object"));
    const auto id = json.find("id");
    if (id == json.end() || !id->is_string())
        throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: \"id\" is missing"));
    const auto geofence = json.find("geofence");
    if (geofence == json.end() || geofence->is_null())
        throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: \"geofence\" is missing"));

    SavedGeofence entry;
    entry.id = QString::fromStdString(id->get<std::string>());
    entry.geofence = PayloadGeofence::fromJson(*geofence);
    // "name" and "updatedAt" may be absent or null, which leaves the defaults: an empty text and
    // 0. A value of the wrong type still fails.
    const auto name = json.find("name");
    if (name != json.end() && !name->is_null()) {
        if (!name->is_string())
            throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: \"name\" is not a text"));
        entry.name = QString::fromStdString(name->get<std::string>());
    }
    const auto updatedAt = json.find("updatedAt");
    if (updatedAt != json.end() && !updatedAt->is_null()) {
        // The test goes by how the number is written: 1700 passes, while 1700.0 is a float and is
        // rejected.
        if (!updatedAt->is_number_integer())
            throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: \"updatedAt\" is not a whole number"));
        entry.updatedAt = updatedAt->get<std::int64_t>();
    }
    return entry;
}

} // namespace tolvic
