/*
 * Takes a file name's extension by splitting at dots; "name." gives just ".".
 */
#include "backend/utils/string_ext.h"

#include <QStringList>

namespace tolvic {

QString extension(const QString &fileName)
{
    const QStringList parts = fileName.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return QString();
    return QLatin1Char('.') + parts.last();
}

} // namespace tolvic
