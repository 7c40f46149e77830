#pragma once

#include <QString>

class QFile;

namespace tolvic {

// The few file operations Qt does not offer: an exclusive lock held by an open handle, and
// flushing a file or a directory entry to the disk.
class PlatformFile {
public:
    // Takes an exclusive lock on the open `file` without waiting; false when another opening
    // (in this process or another) holds it.
    static bool tryLockExclusive(QFile &file);
    static void unlock(QFile &file);
    // Forces the written bytes of the open `file` to the disk.
    static bool sync(QFile &file);
    // Forces the directory's entries (a rename into it) to the disk where the system needs it.
    static bool syncDirectory(const QString &path);
};

} // namespace tolvic
