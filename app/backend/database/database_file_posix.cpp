#include "backend/database/database_file.h"

#include "backend/database/database_exceptions.h"
#include "backend/platform/private_files.h"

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
    QString reason;
    if (!PrivateFiles::ensureDirectory(info.absolutePath(), &reason))
        throw DatabaseStateException(QStringLiteral("Cannot prepare the database directory: ") + reason);
    const QByteArray file = QFile::encodeName(info.absoluteFilePath());
    const int fd = ::open(file.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST)
        throw DatabaseStateException(QStringLiteral("Cannot create the database file: ") + QString::fromLocal8Bit(std::strerror(errno)));
    // A file of an earlier version may be readable by others, and so may its journal files, whose
    // rights SQLite copies from the database file when it makes new ones.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        if (!PrivateFiles::restrictFile(info.absoluteFilePath() + QLatin1String(suffix), &reason))
            throw DatabaseStateException(QStringLiteral("Cannot restrict the database file: ") + reason);
    }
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
