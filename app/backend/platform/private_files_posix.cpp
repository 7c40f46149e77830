/*
 * Enforces owner-only access with POSIX calls: read the mode, change it only where it differs from
 * what is allowed, and report the step that failed through the optional error text. A directory
 * created here is inspected again afterwards, so new and existing ones pass the same tests. An
 * opened file is checked through its descriptor, a file that is only restricted through its path.
 */
#include "backend/platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvic {

namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Call it straight after the failed call, since other calls in between may overwrite errno.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool PrivateFiles::ensureDirectory(const QString &path, QString *error)
{
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    const QByteArray native = QFile::encodeName(absolute);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) {
        if (errno != ENOENT) {
            setError(error, QStringLiteral("Cannot inspect the directory: ") + systemError());
            return false;
        }
        const QString parent = QFileInfo(absolute).absolutePath();
        if (!QDir().mkpath(parent)) {
            setError(error, QStringLiteral("Cannot create the directory's parents."));
            return false;
        }
        // EEXIST is not a failure: another process may have made the directory since the first
        // stat, and the checks below judge whatever is there now.
        if (::mkdir(native.constData(), S_IRWXU) != 0 && errno != EEXIST) {
            setError(error, QStringLiteral("Cannot create the directory: ") + systemError());
            return false;
        }
        if (::stat(native.constData(), &info) != 0) {
            setError(error, QStringLiteral("Cannot inspect the directory: ") + systemError());
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        setError(error, QStringLiteral("The path is not a directory."));
        return false;
    }
    if (info.st_mode & S_ISVTX) {
        setError(error, QStringLiteral("The directory is shared by design and cannot hold private files."));
        return false;
    }
    // Made with 0700 above, but a umask may have taken owner bits away: the owner needs all three.
    const mode_t wanted = (info.st_mode & (S_ISUID | S_ISGID)) | S_IRWXU;
    // Set-id bits survive: 02755 becomes 02700, while a plain 0700 already matches and needs no
    // chmod.
    if ((info.st_mode & 07777) != wanted && ::chmod(native.constData(), wanted) != 0) {
        setError(error, QStringLiteral("Cannot restrict the directory to its owner: ") + systemError());
        return false;
    }
    return true;
}

bool PrivateFiles::open(QFile &file, QIODevice::OpenMode mode, QString *error)
{
    if (!file.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        setError(error, file.errorString());
        return false;
    }
    struct stat info {};
    // The mask drops the group's and others' bits and keeps the rest: 0644 becomes 0600. Working
    // on the descriptor ensures that the file narrowed is the one opened, even if the path is
    // replaced meanwhile.
    if (::fstat(file.handle(), &info) != 0 || ((info.st_mode & kOthersBits) != 0 && ::fchmod(file.handle(), info.st_mode & 07700) != 0)) {
        // The text is built before close(), which could change errno.
        setError(error, QStringLiteral("Cannot restrict the file to its owner: ") + systemError());
        file.close();
        return false;
    }
    return true;
}

bool PrivateFiles::restrictFile(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) {
        if (errno == ENOENT)
            return true;
        setError(error, QStringLiteral("Cannot inspect the file: ") + systemError());
        return false;
    }
    // Unlike for directories, missing owner bits are not added: 0440 becomes 0400.
    if ((info.st_mode & kOthersBits) != 0 && ::chmod(native.constData(), info.st_mode & 07700) != 0) {
        setError(error, QStringLiteral("Cannot restrict the file to its owner: ") + systemError());
        return false;
    }
    return true;
}

} // namespace tolvic
