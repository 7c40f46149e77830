#pragma once

#include <QString>

namespace tolvic {

// The per-user database file on disk.
class DatabaseFile {
public:
    // "<envName>-USER-<userId>.db". The user id must match [A-Za-z0-9_-]{1,64}: it becomes part of
    // a path, so anything else is refused with DatabaseArgumentException.
    static QString fileName(const QString &envName, const QString &userId);
    static bool isValidUserId(const QString &userId);

    // Makes sure the file exists, readable and writable by its owner only, in a directory only
    // its owner may enter: a missing directory is created so, and an existing directory or file
    // (journal files included) with wider rights is narrowed.
    static void prepare(const QString &path);

    // Points SQLite's temporary files at the system temporary directory (once per process).
    static void setTemporaryDirectory();
};

} // namespace tolvic
