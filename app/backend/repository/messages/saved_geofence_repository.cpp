#include "backend/repository/messages/saved_geofence_repository.h"

#include "backend/async/clock.h"
#include "backend/box/box.h"
#include "backend/box/box_store.h"

#include <QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvic {

namespace {

using Json = nlohmann::ordered_json;

const QString kBoxName = QStringLiteral("saved_geofences");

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
        throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: not JSON"));
    }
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
    const auto name = json.find("name");
    if (name != json.end() && !name->is_null()) {
        if (!name->is_string())
            throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: \"name\" is not a text"));
        entry.name = QString::fromStdString(name->get<std::string>());
    }
    const auto updatedAt = json.find("updatedAt");
    if (updatedAt != json.end() && !updatedAt->is_null()) {
        if (!updatedAt->is_number_integer())
            throw PayloadFormatException(QStringLiteral("Unreadable SavedGeofence: \"updatedAt\" is not a whole number"));
        entry.updatedAt = updatedAt->get<std::int64_t>();
    }
    return entry;
}

SavedGeofenceRepositoryImpl::SavedGeofenceRepositoryImpl(BoxStore &store, Clock &clock)
    : m_store(store)
    , m_clock(clock)
{
}

Box &SavedGeofenceRepositoryImpl::box()
{
    if (!m_box || !m_box->isOpen())
        m_box = m_store.openBox(kBoxName);
    return *m_box;
}

QCoro::Task<QList<SavedGeofence>> SavedGeofenceRepositoryImpl::getSavedGeofences()
{
    QList<SavedGeofence> entries;
    for (const auto &value : box().values()) {
        const auto text = value.toText();
        if (!text)
            continue;
        try {
            entries.append(SavedGeofence::fromJsonText(*text));
        } catch (const PayloadFormatException &) {
            // One damaged entry must not hide the others.
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SavedGeofence &a, const SavedGeofence &b) { return a.updatedAt > b.updatedAt; });
    co_return entries;
}

QCoro::Task<> SavedGeofenceRepositoryImpl::saveGeofence(QString name, PayloadGeofence geofence)
{
    SavedGeofence entry;
    entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    entry.name = name.trimmed();
    entry.geofence = geofence.copyWith(std::nullopt, std::nullopt, std::nullopt, entry.name);
    entry.updatedAt = m_clock.nowUtc().toMSecsSinceEpoch();
    box().put(BoxKey(entry.id), BoxValue::fromText(entry.toJsonText()));
    co_return;
}

} // namespace tolvic
