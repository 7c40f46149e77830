#pragma once

#include <QFile>
#include <QString>

namespace tolvic::test {

// Whether this process maps a file whose path contains `name` (a shared object, say).
inline bool mapsFile(const QString &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return QString::fromLocal8Bit(maps.readAll()).contains(name);
}

} // namespace tolvic::test
