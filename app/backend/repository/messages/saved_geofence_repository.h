#pragma once

#include "backend/models/saved_geofence.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

class Box;
class BoxStore;
class Clock;

// The saved geofences of this installation, shared by every account and never sent anywhere.
class SavedGeofenceRepository {
public:
    virtual ~SavedGeofenceRepository() = default;
    // Most recently saved first; unreadable entries are left out.
    virtual QCoro::Task<QList<SavedGeofence>> getSavedGeofences() = 0;
    // Adds an entry (saving the same name twice keeps both); done once the box wrote it.
    virtual QCoro::Task<> saveGeofence(QString name, PayloadGeofence geofence) = 0;
};

class SavedGeofenceRepositoryImpl final : public SavedGeofenceRepository {
public:
    // The box "saved_geofences" of `store`, opened on first use.
    explicit SavedGeofenceRepositoryImpl(BoxStore &store, Clock &clock);

    QCoro::Task<QList<SavedGeofence>> getSavedGeofences() override;
    QCoro::Task<> saveGeofence(QString name, PayloadGeofence geofence) override;

private:
    Box &box();

    BoxStore &m_store;
    Clock &m_clock;
    std::shared_ptr<Box> m_box;
};

} // namespace tolvic
