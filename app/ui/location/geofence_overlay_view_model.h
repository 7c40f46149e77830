#pragma once

#include "backend/models/payload_message.h"
#include "backend/models/saved_geofence.h"
#include "ui/location/geofence_search.h"
#include "ui/components/view_model.h"

#include <QList>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

class SavedGeofenceRepository;

// The geofence dialog's state: the place search (350 ms after the last change, on the program's
// clock), the saved geofences, the selection with its radius (30 to 500 m in steps of 10), saving
// the selection under a name, and "Use geofence", which hands the selection on.
class GeofenceOverlayViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(double latitude READ latitude NOTIFY selectionChanged)
    Q_PROPERTY(double longitude READ longitude NOTIFY selectionChanged)
    Q_PROPERTY(double radius READ radius NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectionChanged)
    // "Select a location to configure geofence radius" or "Radius: 250 m".
    Q_PROPERTY(QString radiusLabel READ radiusLabel NOTIFY selectionChanged)
    // Maps {displayName, lat, lon}.
    Q_PROPERTY(QVariantList searchResults READ searchResults NOTIFY searchChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY searchChanged)
    // Maps {name, subtitle}.
    Q_PROPERTY(QVariantList savedGeofences READ savedGeofenceEntries NOTIFY savedChanged)
    Q_PROPERTY(bool isLoadingSavedGeofences READ isLoadingSavedGeofences NOTIFY savedChanged)

public:
    static constexpr double kMinRadius = 30;
    static constexpr double kMaxRadius = 500;
    static constexpr double kDefaultRadius = 100;

    explicit GeofenceOverlayViewModel(QObject *parent = nullptr);
    ~GeofenceOverlayViewModel() override;

    void classBegin() override {}
    void componentComplete() override { start(); }
    // Reads the saved geofences (QML does this when the dialog is complete).
    void start();

    const std::optional<PayloadGeofence> &selected() const { return m_selected; }
    bool hasSelection() const { return m_selected.has_value(); }
    double latitude() const { return m_selected ? m_selected->lat : 0; }
    double longitude() const { return m_selected ? m_selected->lon : 0; }
    double radius() const;
    QString selectedName() const { return m_selected ? m_selected->name : QString(); }
    QString radiusLabel() const;
    QVariantList searchResults() const;
    bool isSearching() const { return m_search.isSearching(); }
    const QList<SavedGeofence> &savedGeofences() const { return m_saved; }
    QVariantList savedGeofenceEntries() const;
    bool isLoadingSavedGeofences() const { return m_loadingSaved; }

    // The search field changed.
    Q_INVOKABLE void searchTextChanged(const QString &text);
    // A search result was chosen: answers the text the field shows now.
    Q_INVOKABLE QString selectSearchResult(int index);
    Q_INVOKABLE void selectSavedGeofence(int index);
    // The slider: the radius of the selection (kept within 30 to 500).
    Q_INVOKABLE void setRadius(double radius);
    // "Save location"'s dialog answered `name`: a blank name stores nothing.
    Q_INVOKABLE void saveSelection(const QString &name);
    // "Use geofence": without a selection an error toast, else `geofenceSelected`.
    Q_INVOKABLE void useGeofence();

    // The subtitle of a saved geofence's row: its address, " - ", its radius and "m".
    static QString savedSubtitle(const PayloadGeofence &geofence);

signals:
    void selectionChanged();
    void searchChanged();
    void savedChanged();
    // The map moves to the point at `zoom`.
    void moveMapRequested(double latitude, double longitude, double zoom);
    // The map of the selection, as QML passes it on: {lat, lon, radius, name, address}.
    void geofenceSelected(const QVariantMap &geofence);

protected:
    void onClose() override;

private:
    void loadSaved();
    void select(PayloadGeofence geofence);

    std::shared_ptr<SavedGeofenceRepository> m_repository;
    GeofenceSearch m_search;
    std::optional<PayloadGeofence> m_selected;
    QList<SavedGeofence> m_saved;
    bool m_loadingSaved = true;
    bool m_started = false;
    int m_loadGeneration = 0;
};

} // namespace tolvic
