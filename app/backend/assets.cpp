/*
 * Reads a text asset from the Qt resources, so "env/prod.json" opens ":/assets/env/prod.json", and
 * decodes it as UTF-8.
 */
#include "backend/assets.h"

#include "backend/server_exceptions.h"

#include <QFile>

namespace tolvic {

QString loadAssetText(const QString &name)
{
    QFile file(QStringLiteral(":/assets/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw TextException(QStringLiteral("The asset %1 is missing.").arg(name));
    return QString::fromUtf8(file.readAll());
}

} // namespace tolvic
