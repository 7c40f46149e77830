#include "ui/location/geofence_search.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/logger.h"

namespace tolvic {

namespace {

// Nothing when the search failed (logged here, even when the search box went meanwhile).
QCoro::Task<std::optional<std::vector<PlaceResult>>> searchTask(GeofenceSearch::SearchFunction search, QString text)
{
    std::optional<std::vector<PlaceResult>> results;
    try {
        results = co_await search(text);
    } catch (...) {
        logger().e(QStringLiteral("Error while searching locations"), describeException(std::current_exception()));
    }
    co_return results;
}

} // namespace

GeofenceSearch::GeofenceSearch(Clock &clock, SearchFunction search, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
    , m_search(std::move(search))
{
}

GeofenceSearch::~GeofenceSearch() = default;

void GeofenceSearch::textChanged(const QString &text)
{
    if (m_closed)
        return;
    m_timer.reset();
    const QString trimmed = text.trimmed();
    if (trimmed.size() < 2) {
        clearResults();
        return;
    }
    // A timer callback, not async work: it checks the search it may outlive.
    QPointer<GeofenceSearch> self(this);
    m_timer = m_clock.startTimer(kDebounce, false, [self, trimmed] {
        if (self)
            self->run(trimmed);
    });
}

void GeofenceSearch::clearResults()
{
    if (m_results.empty())
        return;
    m_results.clear();
    Q_EMIT changed();
}

void GeofenceSearch::run(QString text)
{
    m_timer.reset();
    if (m_closed || !m_search)
        return;
    m_searching = true;
    Q_EMIT changed();
    startDetached(
        this,
        [this, search = m_search, text = std::move(text), generation = ++m_generation]() -> GuardedTask {
            std::optional<std::vector<PlaceResult>> results = co_await searchTask(search, text);
            finish(generation, std::move(results));
        },
        QStringLiteral("Error while searching locations"));
}

void GeofenceSearch::finish(int generation, std::optional<std::vector<PlaceResult>> results)
{
    if (m_closed)
        return;
    // An older search that ends after a newer one started changes nothing but its own flag.
    if (generation != m_generation)
        return;
    if (results)
        m_results = std::move(*results);
    m_searching = false;
    Q_EMIT changed();
}

void GeofenceSearch::close()
{
    m_closed = true;
    m_timer.reset();
}

} // namespace tolvic
