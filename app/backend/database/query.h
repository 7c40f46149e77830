#pragma once

#include "backend/database/sql_value.h"

#include <QSet>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace tolvic {

// A statement with bound values. Only table and column names from the schema and our own SQL
// go into `sql`; every outside value goes into `params`.
struct Query {
    QString sql;
    std::vector<SqlValue> params;

    Query() = default;
    Query(QString text) // NOLINT(google-explicit-constructor)
        : sql(std::move(text))
    {
    }
    Query(QString text, std::vector<SqlValue> values)
        : sql(std::move(text))
        , params(std::move(values))
    {
    }
    Query(const char *text) // NOLINT(google-explicit-constructor)
        : sql(QString::fromUtf8(text))
    {
    }
};

// One result row: values by position, names shared by all rows of one result.
class QueryRow {
public:
    QueryRow() = default;
    QueryRow(std::shared_ptr<const std::vector<QString>> names, std::vector<SqlValue> values)
        : m_names(std::move(names))
        , m_values(std::move(values))
    {
    }

    std::size_t size() const { return m_values.size(); }
    const SqlValue &at(std::size_t index) const { return m_values.at(index); }
    const QString &nameAt(std::size_t index) const { return m_names->at(index); }
    // The value of the first result column with this name; nullptr when there is none.
    const SqlValue *find(const QString &name) const;
    // As find, but a missing column is an error.
    const SqlValue &operator[](const QString &name) const;

    bool isNull(const QString &name) const;
    std::int64_t toInt(const QString &name) const;
    double toDouble(const QString &name) const;
    QString toText(const QString &name) const;

private:
    std::shared_ptr<const std::vector<QString>> m_names;
    std::vector<SqlValue> m_values;
};

// The answer of a read: rows, and the tables the statement reads (for live queries).
struct QueryResult {
    std::vector<QueryRow> rows;
    QSet<QString> readTables;
};

} // namespace tolvic
