#pragma once

#include "ui/location/place_search.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <vector>

namespace tolvic {

class Clock;
class TimerHandle;

// The search tab of the geofence dialog: a search 350 ms after the last change of the search
// text (trimmed, at least two characters; shorter text clears the results and sends nothing),
// the results of the last search that worked, and whether one is under way.
class GeofenceSearch : public QObject {
    Q_OBJECT

public:
    using SearchFunction = std::function<QCoro::Task<std::vector<PlaceResult>>(QString text)>;
    static constexpr std::chrono::milliseconds kDebounce{350};

    GeofenceSearch(Clock &clock, SearchFunction search, QObject *parent = nullptr);
    ~GeofenceSearch() override;

    void textChanged(const QString &text);
    // Stops the pending search; a search under way ends without changing anything.
    void close();

    const std::vector<PlaceResult> &results() const { return m_results; }
    bool isSearching() const { return m_searching; }
    void clearResults();

    // Used by the search task.
    void finish(int generation, std::optional<std::vector<PlaceResult>> results);

Q_SIGNALS:
    void changed();

private:
    void run(QString text);

    Clock &m_clock;
    SearchFunction m_search;
    std::unique_ptr<TimerHandle> m_timer;
    std::vector<PlaceResult> m_results;
    bool m_searching = false;
    bool m_closed = false;
    int m_generation = 0;
};

} // namespace tolvic
