#include "backend/box/platform_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvic {

// flock locks belong to the open file description, so a second opening inside the same
// process is refused as well, not only one from another process.
bool PlatformFile::tryLockExclusive(QFile &file)
{
    return ::flock(file.handle(), LOCK_EX | LOCK_NB) == 0;
}

void PlatformFile::unlock(QFile &file)
{
    ::flock(file.handle(), LOCK_UN);
}

bool PlatformFile::sync(QFile &file)
{
    if (!file.flush())
        return false;
    return ::fsync(file.handle()) == 0;
}

bool PlatformFile::syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace tolvic
