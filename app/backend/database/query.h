#pragma once

#include "backend/database/sql_value.h"

#include <QByteArray>
#include <QLatin1String>
#include <QSet>
#include <QString>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvic {

namespace detail {

// One bound value from a plain C++ value: integers and bool as integers, floating point as a
// real, strings as text, byte arrays as a blob, an empty optional or std::nullopt as NULL, and
// anything with a `toSql()` (timestamps) through it. Enumerations go through their converters.
inline SqlValue sqlValueOf(const SqlValue &value)
{
    return value;
}
inline SqlValue sqlValueOf(std::nullopt_t)
{
    return {};
}
inline SqlValue sqlValueOf(std::nullptr_t)
{
    return {};
}
inline SqlValue sqlValueOf(const QString &value)
{
    return value;
}
inline SqlValue sqlValueOf(const char *value)
{
    return QString::fromUtf8(value);
}
inline SqlValue sqlValueOf(QLatin1String value)
{
    return QString(value);
}
inline SqlValue sqlValueOf(const QByteArray &value)
{
    return value;
}
template<typename T>
    requires std::is_same_v<T, bool>
SqlValue sqlValueOf(T value)
{
    return std::int64_t(value ? 1 : 0);
}
template<typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= sizeof(std::int64_t)
             && !(std::is_unsigned_v<T> && sizeof(T) == sizeof(std::int64_t)))
SqlValue sqlValueOf(T value)
{
    return static_cast<std::int64_t>(value);
}
template<typename T>
    requires std::is_floating_point_v<T>
SqlValue sqlValueOf(T value)
{
    return static_cast<double>(value);
}
template<typename T>
    requires requires(const T &value) {
        {
            value.toSql()
        } -> std::convertible_to<SqlValue>;
    }
SqlValue sqlValueOf(const T &value)
{
    return value.toSql();
}
template<typename T>
SqlValue sqlValueOf(const std::optional<T> &value);

template<typename T>
concept Bindable = requires(const std::decay_t<T> &value) { sqlValueOf(value); };

template<typename T>
SqlValue sqlValueOf(const std::optional<T> &value)
{
    return value ? sqlValueOf(*value) : SqlValue();
}

} // namespace detail

// A statement with bound values. Only table and column names from the schema and our own SQL
// go into `sql`; every outside value goes into `params`:
//   Query(QStringLiteral("SELECT * FROM user_device WHERE id = ? AND user_id = ?"), deviceId, userId)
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
    // The statement and one bound value per "?", in order.
    template<typename... Values>
        requires(sizeof...(Values) > 0 && (detail::Bindable<Values> && ...))
    Query(QString text, const Values &...values)
        : sql(std::move(text))
    {
        params.reserve(sizeof...(Values));
        (params.push_back(detail::sqlValueOf(values)), ...);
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
struct SelectResult {
    std::vector<QueryRow> rows;
    QSet<QString> readTables;
};

} // namespace tolvic
