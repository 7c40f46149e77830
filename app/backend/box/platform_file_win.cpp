#include "backend/box/platform_file.h"

#include <QFile>

#include <io.h>
#include <windows.h>

namespace tolvic {

namespace {

HANDLE osHandle(QFile &file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
}

} // namespace

bool PlatformFile::tryLockExclusive(QFile &file)
{
    OVERLAPPED overlapped = {};
    return LockFileEx(osHandle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &overlapped) != 0;
}

void PlatformFile::unlock(QFile &file)
{
    OVERLAPPED overlapped = {};
    UnlockFileEx(osHandle(file), 0, MAXDWORD, MAXDWORD, &overlapped);
}

bool PlatformFile::sync(QFile &file)
{
    if (!file.flush())
        return false;
    return FlushFileBuffers(osHandle(file)) != 0;
}

// NTFS makes a replacing rename durable with the file itself; there is no directory handle to flush.
bool PlatformFile::syncDirectory(const QString &)
{
    return true;
}

} // namespace tolvic
