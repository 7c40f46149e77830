/*
 * Builds one column's SQL declaration from its flags, in fixed clause order; a nullable bool "b"
 * gives "b" INTEGER NULL CHECK ("b" IN (0, 1)).
 */
#include "backend/database/column.h"

namespace tolvic {

QString ColumnInfo::declaration() const
{
    QString text = quotedName() + QLatin1Char(' ') + QString::fromLatin1(sqlType);
    text += nullable() ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL");
    if (flags & kDefaultEmptyText)
        text += QStringLiteral(" DEFAULT ''");
    if (isBool)
        text += QStringLiteral(" CHECK (") + quotedName() + QStringLiteral(" IN (0, 1))");
    if (autoIncrement())
        text += QStringLiteral(" PRIMARY KEY AUTOINCREMENT");
    return text;
}

} // namespace tolvic
