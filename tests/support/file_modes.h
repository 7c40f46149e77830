#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace tolvic::test {

// The permission bits of `path` (set-id and sticky bits included), or -1 when it does not exist.
inline int modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

inline bool setMode(const QString &path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// A process umask for the lifetime of the object; files made meanwhile get the rights the code
// asks for minus these bits. 022 is the common default and lets group and others read.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_previous(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t m_previous;
};

} // namespace tolvic::test
