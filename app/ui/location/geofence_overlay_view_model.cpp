/*
 * Connects the geofence dialog to the place search and the saved geofences. A search result or a
 * saved entry becomes m_selected through select, setRadius adjusts it, and saveSelection or
 * useGeofence passes it on. Reads and saves run as detached tasks; loadSaved numbers its reads so
 * that only the latest one fills the list, and a save is followed by a new read. After closing,
 * late results are dropped.
 */
#include "ui/location/geofence_overlay_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/saved_geofence_repository.h"
#include "backend/service_endpoints.h"
#include "backend/service_registry.h"
#include "ui/location/place_search.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"

#include <cmath>

namespace tolvic {

namespace {

// The lambda captures nothing, so its coroutine does not depend on the function object staying
// alive. The base URL is read for each search.
GeofenceSearch::SearchFunction placeSearch()
{
    return [](QString text) -> QCoro::Task<std::vector<PlaceResult>> {
        const QString base = serviceEndpoints().placeSearchBaseUrl;
        QCoro::Task<std::vector<PlaceResult>> searching = place_search::search(base, std::move(text), programUserAgent());
        std::vector<PlaceResult> results = co_await std::move(searching);
        co_return results;
    };
}

// The saved geofences, or nothing when reading failed (logged here).
QCoro::Task<std::optional<QList<SavedGeofence>>> readSaved(std::shared_ptr<SavedGeofenceRepository> repository)
{
    // An empty optional means the read failed; an empty list is a valid answer and replaces the
    // old one.
    std::optional<QList<SavedGeofence>> list;
    try {
        QCoro::Task<QList<SavedGeofence>> reading = repository->getSavedGeofences();
        list = co_await std::move(reading);
    } catch (...) {
        logger().e(QStringLiteral("Error while loading saved geofences"), describeException(std::current_exception()));
    }
    co_return list;
}

// Saves even when the overlay goes meanwhile; a failure is logged here.
QCoro::Task<> store(std::shared_ptr<SavedGeofenceRepository> repository, QString name, PayloadGeofence geofence)
{
    try {
        QCoro::Task<> saving = repository->saveGeofence(std::move(name), std::move(geofence));
        co_await std::move(saving);
    } catch (...) {
        logger().e(QStringLiteral("Error while saving geofence"), describeException(std::current_exception()));
    }
}

} // namespace

GeofenceOverlayViewModel::GeofenceOverlayViewModel(QObject *parent)
    : ViewModel(parent)
    , m_repository(ServiceRegistry::instance().tryFind<SavedGeofenceRepository>())
    , m_search(screenClock(), placeSearch())
{
    connect(&m_search, &GeofenceSearch::changed, this, [this] {
        if (!isClosed())
            emit searchChanged();
    });
}

GeofenceOverlayViewModel::~GeofenceOverlayViewModel()
{
    // Also covers destruction without onClose; close only sets a flag and drops the timer, so a
    // second call changes nothing.
    m_search.close();
}

void GeofenceOverlayViewModel::onClose()
{
    m_search.close();
    // Makes the number held by a running read stale, so its result is ignored.
    ++m_loadGeneration;
}

void GeofenceOverlayViewModel::start()
{
    if (m_started || isClosed())
        return;
    m_started = true;
    loadSaved();
}

// Runs at the start and after each save. If read 1 ends after read 2 has started, its number no
// longer matches and its list is dropped. A failed read keeps the list there was. m_loadingSaved
// begins as true and is only ever cleared, so a reload after a save does not show as loading.
void GeofenceOverlayViewModel::loadSaved()
{
    if (!m_repository) {
        m_loadingSaved = false;
        emit savedChanged();
        return;
    }
    const int generation = ++m_loadGeneration;
    startDetached(
        this,
        [this, generation, repository = m_repository]() -> GuardedTask {
            std::optional<QList<SavedGeofence>> list = co_await readSaved(repository);
            if (isClosed() || generation != m_loadGeneration)
                co_return;
            if (list)
                m_saved = std::move(*list);
            m_loadingSaved = false;
            emit savedChanged();
        },
        QStringLiteral("Error while loading saved geofences"));
}

// Clamped for display only: a saved radius of 800 reads as 500 here, while m_selected, the label
// and useGeofence keep 800.
double GeofenceOverlayViewModel::radius() const
{
    return m_selected ? std::clamp(m_selected->radius, kMinRadius, kMaxRadius) : kDefaultRadius;
}

QString GeofenceOverlayViewModel::radiusLabel() const
{
    if (!m_selected)
        return QStringLiteral("Select a location to configure geofence radius");
    return QStringLiteral("Radius: %1 m").arg(std::llround(m_selected->radius));
}

// Keeps the order of m_search.results(), because a row's index is what selectSearchResult takes.
QVariantList GeofenceOverlayViewModel::searchResults() const
{
    QVariantList out;
    for (const PlaceResult &result : m_search.results())
        out.append(QVariantMap{
            {QStringLiteral("displayName"), result.displayName}, {QStringLiteral("lat"), result.lat}, {QStringLiteral("lon"), result.lon}});
    return out;
}

QString GeofenceOverlayViewModel::savedSubtitle(const PayloadGeofence &geofence)
{
    return geofence.address + QStringLiteral(" - ") + QString::number(std::llround(geofence.radius)) + QStringLiteral("m");
}

QVariantList GeofenceOverlayViewModel::savedGeofenceEntries() const
{
    QVariantList out;
    for (const SavedGeofence &saved : m_saved)
        out.append(QVariantMap{{QStringLiteral("name"), saved.name}, {QStringLiteral("subtitle"), savedSubtitle(saved.geofence)}});
    return out;
}

void GeofenceOverlayViewModel::searchTextChanged(const QString &text)
{
    if (!isClosed())
        m_search.textChanged(text);
}

// The single place that replaces the selection, so each new one moves the map; setRadius edits in
// place and leaves the map still.
void GeofenceOverlayViewModel::select(PayloadGeofence geofence)
{
    m_selected = std::move(geofence);
    emit selectionChanged();
    emit moveMapRequested(m_selected->lat, m_selected->lon, 14);
}

QString GeofenceOverlayViewModel::selectSearchResult(int index)
{
    const std::vector<PlaceResult> &results = m_search.results();
    if (isClosed() || index < 0 || index >= int(results.size()))
        return QString();
    // Copied because results refers to the search's own vector, which clearResults empties before
    // the name is used again.
    const PlaceResult result = results[std::size_t(index)];
    PayloadGeofence geofence;
    geofence.lat = result.lat;
    geofence.lon = result.lon;
    // A radius already set carries over to the new place; the first selection gets 100.
    geofence.radius = m_selected ? m_selected->radius : kDefaultRadius;
    geofence.name = result.displayName;
    geofence.address = result.displayName;
    m_search.clearResults();
    select(std::move(geofence));
    return result.displayName;
}

void GeofenceOverlayViewModel::selectSavedGeofence(int index)
{
    if (isClosed() || index < 0 || index >= m_saved.size())
        return;
    select(m_saved[index].geofence);
}

// Rounds to the nearest step counted from 30: 247 is 21.7 steps, becomes 22 and gives 250; 34
// gives 30. NaN is refused first, as std::clamp would let it through.
void GeofenceOverlayViewModel::setRadius(double radius)
{
    if (isClosed() || !m_selected || !std::isfinite(radius))
        return;
    // Steps of 10 metres from 30 to 500.
    const double stepped = std::clamp(kMinRadius + std::round((radius - kMinRadius) / 10) * 10, kMinRadius, kMaxRadius);
    if (stepped == m_selected->radius)
        return;
    m_selected->radius = stepped;
    emit selectionChanged();
}

void GeofenceOverlayViewModel::saveSelection(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (isClosed() || !m_selected || trimmed.isEmpty() || !m_repository)
        return;
    // A copy, so the typed name goes to the stored geofence and the selection keeps its own.
    PayloadGeofence geofence = *m_selected;
    geofence.name = trimmed;
    startDetached(
        this,
        [this, repository = m_repository, trimmed, geofence = std::move(geofence)]() -> GuardedTask {
            co_await store(repository, trimmed, geofence);
            if (!isClosed())
                loadSaved();
        },
        QStringLiteral("Error while saving geofence"));
}

void GeofenceOverlayViewModel::useGeofence()
{
    if (isClosed())
        return;
    if (!m_selected) {
        showErrorToast(QStringLiteral("Please select a location first."));
        return;
    }
    emit geofenceSelected(QVariantMap{{QStringLiteral("lat"), m_selected->lat},
                                      {QStringLiteral("lon"), m_selected->lon},
                                      {QStringLiteral("radius"), m_selected->radius},
                                      {QStringLiteral("name"), m_selected->name},
                                      {QStringLiteral("address"), m_selected->address}});
}

} // namespace tolvic
