#pragma once

#include "backend/database/query.h"

#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace tolvic {

class DatabaseConnection;

// The state of one watched query, shared by its handle, the database and a running read.
struct LiveQueryState {
    Query query;
    std::function<void(std::vector<QueryRow>)> deliver;
    std::function<void(std::exception_ptr)> onError;
    std::weak_ptr<DatabaseConnection> connection;
    QSet<QString> readTables;
    bool readsKnown = false;
    bool running = false;
    bool pending = false;
    bool cancelled = false;
    int runs = 0;
};

// A subscription to a live query: it delivers the result at once and again after every
// committed write to a table the query reads; bursts coalesce into at most one read in flight
// plus one pending. Destroying the handle (or cancel()) stops all further deliveries.
class LiveQuery {
public:
    LiveQuery() = default;
    explicit LiveQuery(std::shared_ptr<LiveQueryState> state)
        : m_state(std::move(state))
    {
    }
    LiveQuery(LiveQuery &&) noexcept = default;
    LiveQuery &operator=(LiveQuery &&other) noexcept
    {
        cancel();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~LiveQuery() { cancel(); }

    void cancel()
    {
        if (m_state)
            m_state->cancelled = true;
        m_state.reset();
    }
    bool active() const { return m_state && !m_state->cancelled; }
    // How many reads have run so far (the first included).
    int runs() const { return m_state ? m_state->runs : 0; }
    // The tables the query reads, known after its first read.
    QSet<QString> readTables() const { return m_state ? m_state->readTables : QSet<QString>(); }

private:
    std::shared_ptr<LiveQueryState> m_state;
};

} // namespace tolvic
