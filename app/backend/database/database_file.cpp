#include "backend/database/database_file.h"

#include "backend/database/database_exceptions.h"
#include "backend/utils/safe_names.h"

namespace tolvic {

bool DatabaseFile::isValidUserId(const QString &userId)
{
    return isPlainId(userId);
}

QString DatabaseFile::fileName(const QString &envName, const QString &userId)
{
    if (!isValidUserId(userId))
        throw DatabaseArgumentException(QStringLiteral("Invalid user id for a database file name"));
    return envName + QStringLiteral("-USER-") + userId + QStringLiteral(".db");
}

} // namespace tolvic
