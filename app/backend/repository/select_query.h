#pragma once

#include "backend/database/database.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvic {

// A select over one table of a database, handed to callers that read it once (get,
// getSingleOrNull) or watch it live (watch, watchSingleOrNull: the whole result again after every
// committed write to a table it reads). It holds its database, so a task reading it may outlive
// the query object.
template<typename Row>
class SelectQuery {
public:
    SelectQuery(std::shared_ptr<Database> database, Query query)
        : m_database(std::move(database))
        , m_query(std::move(query))
    {
    }

    const Query &query() const { return m_query; }

    QCoro::Task<std::vector<Row>> get() const { return getRows(m_database, m_query); }
    // None when nothing matches; more than one row fails.
    QCoro::Task<std::optional<Row>> getSingleOrNull() const { return getRow(m_database, m_query); }

    LiveQuery watch(std::function<void(std::vector<Row>)> onData, Database::ErrorHandler onError = {}) const
    {
        return m_database->template watch<Row>(m_query, std::move(onData), std::move(onError));
    }
    LiveQuery watchSingleOrNull(std::function<void(std::optional<Row>)> onData, Database::ErrorHandler onError = {}) const
    {
        return m_database->template watchSingleOrNull<Row>(m_query, std::move(onData), std::move(onError));
    }

private:
    static QCoro::Task<std::vector<Row>> getRows(std::shared_ptr<Database> database, Query query)
    {
        std::vector<Row> rows = co_await database->template get<Row>(std::move(query));
        co_return rows;
    }
    static QCoro::Task<std::optional<Row>> getRow(std::shared_ptr<Database> database, Query query)
    {
        std::optional<Row> row = co_await database->template getSingleOrNull<Row>(std::move(query));
        co_return row;
    }

    std::shared_ptr<Database> m_database;
    Query m_query;
};

} // namespace tolvic
