#pragma once

#include "backend/database/database.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvic {

// The rows of one result of a live read, delivered as read and mapped where the caller
// chooses: a long list maps them on a worker thread beside its other work on them, not on the
// thread that delivers them. Copies share the rows; mapping may throw as the mapper does.
template<typename T>
class RowBatch {
public:
    using Mapper = std::function<T(const QueryRow &)>;

    RowBatch() = default;
    RowBatch(std::vector<QueryRow> rows, Mapper mapper)
        : m_rows(std::make_shared<const std::vector<QueryRow>>(std::move(rows)))
        , m_mapper(std::move(mapper))
    {
    }

    std::size_t size() const { return m_rows ? m_rows->size() : 0; }
    bool empty() const { return size() == 0; }
    // Row `index` mapped (index < size()).
    T at(std::size_t index) const { return m_mapper((*m_rows)[index]); }

private:
    std::shared_ptr<const std::vector<QueryRow>> m_rows;
    Mapper m_mapper;
};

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
    // Like watch, each result's rows left for the caller to map.
    LiveQuery watchUnmapped(std::function<void(RowBatch<Row>)> onData, Database::ErrorHandler onError = {}) const
    {
        return m_database->watchRows(
            m_query,
            [onData = std::move(onData)](std::vector<QueryRow> rows) {
                onData(RowBatch<Row>(std::move(rows), [](const QueryRow &row) { return Table<Row>::map(row); }));
            },
            std::move(onError));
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

// A select whose result rows are mapped by the caller's function (joins, counts), read once or
// watched live like a SelectQuery. It holds its database.
template<typename T>
class MappedSelectQuery {
public:
    using Mapper = std::function<T(const QueryRow &)>;

    MappedSelectQuery(std::shared_ptr<Database> database, Query query, Mapper mapper)
        : m_database(std::move(database))
        , m_query(std::move(query))
        , m_mapper(std::move(mapper))
    {
    }

    const Query &query() const { return m_query; }

    QCoro::Task<std::vector<T>> get() const { return getRows(m_database, m_query, m_mapper); }

    LiveQuery watch(std::function<void(std::vector<T>)> onData, Database::ErrorHandler onError = {}) const
    {
        return m_database->template watchMapped<T>(m_query, m_mapper, std::move(onData), std::move(onError));
    }
    // Like watch, each result's rows left for the caller to map.
    LiveQuery watchUnmapped(std::function<void(RowBatch<T>)> onData, Database::ErrorHandler onError = {}) const
    {
        return m_database->watchRows(
            m_query,
            [onData = std::move(onData), mapper = m_mapper](std::vector<QueryRow> rows) { onData(RowBatch<T>(std::move(rows), mapper)); },
            std::move(onError));
    }

private:
    static QCoro::Task<std::vector<T>> getRows(std::shared_ptr<Database> database, Query query, Mapper mapper)
    {
        QCoro::Task<std::vector<T>> reading = database->template getMapped<T>(std::move(query), std::move(mapper));
        std::vector<T> rows = co_await std::move(reading);
        co_return rows;
    }

    std::shared_ptr<Database> m_database;
    Query m_query;
    Mapper m_mapper;
};

} // namespace tolvic
