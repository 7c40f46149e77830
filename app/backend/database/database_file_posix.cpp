#include "backend/database/database_file.h"

#include "backend/database/database_exceptions.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvic {

void DatabaseFile::prepare(const QString &path)
{
    const QFileInfo info(path);
    const QString directory = info.absolutePath();
    if (!QFileInfo::exists(directory)) {
        if (!QDir().mkpath(directory))
            throw DatabaseStateException(QStringLiteral("Cannot create the database directory"));
        if (::chmod(QFile::encodeName(directory).constData(), S_IRWXU) != 0)
            throw DatabaseStateException(QStringLiteral("Cannot restrict the database directory: ") + QString::fromLocal8Bit(std::strerror(errno)));
    }
    const QByteArray file = QFile::encodeName(info.absoluteFilePath());
    const int fd = ::open(file.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST)
        throw DatabaseStateException(QStringLiteral("Cannot create the database file: ") + QString::fromLocal8Bit(std::strerror(errno)));
}

void DatabaseFile::setTemporaryDirectory()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A process-wide setting of SQLite, made before the first connection opens.
        sqlite3_temp_directory = sqlite3_mprintf("%s", QFile::encodeName(QDir::tempPath()).constData());
    });
}

} // namespace tolvic
