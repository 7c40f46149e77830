#pragma once

#include <QIODevice>
#include <QString>

class QFile;

namespace tolvic {

// What the system keeps in the application-support directory (boxes, key files, databases) is
// for the account that runs it alone: its directories only the owner may enter (0700), its
// files only the owner may read or write (0600), whatever the process's umask, and an existing
// directory or file with wider rights is narrowed. On Windows the per-user profile's access
// rules already keep others out and files inherit them.
class PrivateFiles {
public:
    // Makes `path` a directory only its owner may enter, creating it (and its missing parents,
    // which keep the usual rights) when missing. A directory shared by design (sticky, like /tmp)
    // is refused rather than narrowed. False with the reason in `error` when that fails.
    static bool ensureDirectory(const QString &path, QString *error = nullptr);

    // ensureDirectory for `base` and for every directory from it down to `path` (a directory
    // inside `base`), so that none of them is wider than its owner. A `path` outside `base` (or
    // an empty `base`) is made as ensureDirectory makes it.
    static bool ensureDirectoryTree(const QString &base, const QString &path, QString *error = nullptr);

    // Opens `file` (its name set) in `mode`. A file this creates is readable and writable by its
    // owner only from the start; an existing one with wider rights is narrowed. False with the
    // reason in `error` when the file cannot be opened or narrowed; the file is closed then.
    static bool open(QFile &file, QIODevice::OpenMode mode, QString *error = nullptr);

    // Narrows the existing file at `path` to its owner; a missing file is fine.
    static bool restrictFile(const QString &path, QString *error = nullptr);
};

} // namespace tolvic
