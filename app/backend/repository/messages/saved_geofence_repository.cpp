/*
 * Stores each geofence as JSON text in one box under a fresh UUID and reads them back sorted by
 * save time. Both methods reach the box through box(), which opens it when needed.
 */
#include "backend/repository/messages/saved_geofence_repository.h"

#include "backend/async/clock.h"
#include "backend/box/box.h"
#include "backend/box/box_store.h"

#include <QUuid>

#include <algorithm>

namespace tolvic {

namespace {

const QString kBoxName = QStringLiteral("saved_geofences");

} // namespace

SavedGeofenceRepositoryImpl::SavedGeofenceRepositoryImpl(BoxStore &store, Clock &clock)
    : m_store(store)
    , m_clock(clock)
{
}

Box &SavedGeofenceRepositoryImpl::box()
{
    // A box closed since the last call is opened again, so callers never check for it.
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
    // Stable, so entries saved in the same millisecond keep the order in which the box returned
    // them.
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
    // The key is the id that is also inside the JSON, so an entry read back still names its own
    // key.
    box().put(BoxKey(entry.id), BoxValue::fromText(entry.toJsonText()));
    co_return;
}

} // namespace tolvic
