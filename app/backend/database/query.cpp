/*
 * Gives access to the values of a result row by column name. The typed accessors go through
 * operator[], which goes through find, so an unknown column ends in a MappingException there,
 * while find alone answers nullptr. Numbers convert between integer and real; NULL is refused by
 * each of the three converters.
 */
#include "backend/database/query.h"

#include "backend/database/database_exceptions.h"

namespace tolvic {

const SqlValue *QueryRow::find(const QString &name) const
{
    // A default-constructed row has no name list, so there is nothing to search.
    if (!m_names)
        return nullptr;
    for (std::size_t i = 0; i < m_names->size(); ++i) {
        if ((*m_names)[i] == name)
            return &m_values[i];
    }
    return nullptr;
}

const SqlValue &QueryRow::operator[](const QString &name) const
{
    const SqlValue *value = find(name);
    if (!value)
        throw MappingException(QStringLiteral("No column named ") + name + QStringLiteral(" in the result"));
    return *value;
}

bool QueryRow::isNull(const QString &name) const
{
    return tolvic::isNull((*this)[name]);
}

std::int64_t QueryRow::toInt(const QString &name) const
{
    const SqlValue &v = (*this)[name];
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return *i;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (const auto *d = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*d);
    throw MappingException(QStringLiteral("Column ") + name + QStringLiteral(" is not an integer"));
}

double QueryRow::toDouble(const QString &name) const
{
    const SqlValue &v = (*this)[name];
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    throw MappingException(QStringLiteral("Column ") + name + QStringLiteral(" is not a number"));
}

QString QueryRow::toText(const QString &name) const
{
    const SqlValue &v = (*this)[name];
    if (const auto *s = std::get_if<QString>(&v))
        return *s;
    // Checked before sqlValueText so that NULL raises an error instead of passing for text.
    if (tolvic::isNull(v))
        throw MappingException(QStringLiteral("Column ") + name + QStringLiteral(" is null"));
    return sqlValueText(v);
}

} // namespace tolvic
