#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <variant>
#include <vector>

namespace tolvic {

// A value bound to or read from a statement.
using SqlValue = std::variant<std::monostate, std::int64_t, double, QString, QByteArray>;

inline bool isNull(const SqlValue &value)
{
    return std::holds_alternative<std::monostate>(value);
}

// Debug text of a value (never used for secret columns).
QString sqlValueText(const SqlValue &value);

// A piece of SQL with its bound values, written by our own code ("?" placeholders).
struct SqlExpression {
    QString sql;
    std::vector<SqlValue> params;
    bool operator==(const SqlExpression &) const = default;
};

} // namespace tolvic
