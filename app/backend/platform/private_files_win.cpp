#include "backend/platform/private_files.h"

#include <QDir>
#include <QFile>

namespace tolvic {

// The application-support directory lies in the user's profile, whose access rules admit the
// user (and the system) only; what is created inside inherits them.
bool PrivateFiles::ensureDirectory(const QString &path, QString *error)
{
    if (QDir().mkpath(path))
        return true;
    if (error)
        *error = QStringLiteral("Cannot create the directory.");
    return false;
}

bool PrivateFiles::open(QFile &file, QIODevice::OpenMode mode, QString *error)
{
    if (file.open(mode))
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

bool PrivateFiles::restrictFile(const QString &, QString *)
{
    return true;
}

} // namespace tolvic
