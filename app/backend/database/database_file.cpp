#include "backend/database/database_file.h"

#include "backend/database/database_exceptions.h"

#include <QRegularExpression>

namespace tolvic {

bool DatabaseFile::isValidUserId(const QString &userId)
{
    thread_local const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return pattern.match(userId).hasMatch();
}

QString DatabaseFile::fileName(const QString &envName, const QString &userId)
{
    if (!isValidUserId(userId))
        throw DatabaseArgumentException(QStringLiteral("Invalid user id for a database file name"));
    return envName + QStringLiteral("-USER-") + userId + QStringLiteral(".db");
}

} // namespace tolvic
