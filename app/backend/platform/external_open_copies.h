#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

namespace tolvic {

// Copies of stored files handed to another application (the system's default application for a
// document), so that it shows the file under the name its sender gave and never touches the
// stored file itself. They live in "opened-files" in the program's own directory (the
// application-support directory): one folder per stored file, only its owner may enter (0700),
// holding the copy under its sanitised name, only its owner may read or write (0600). Opening
// the same stored file again hands over the same copy; copies not handed over for a day are
// removed when the next one is made.
class ExternalOpenCopies {
public:
    static constexpr std::chrono::hours kKeptFor{24};

    ExternalOpenCopies() = delete;

    // The name another application is given for `filename`, a name someone else chose: its last
    // path part only ("/" and "\" both separate), with control characters and the characters
    // that file systems refuse (< > : " | ? *) replaced by "_", without leading dots or
    // surrounding spaces, at most 255 UTF-8 bytes (the extension kept). Empty when nothing is left.
    static QString sanitisedName(const QString &filename);

    // The folder under `base` that holds the copies.
    static QString folder(const QString &base);

    // A private copy of the file `source` named after `filename` (sanitised) inside `base`'s
    // copies folder; empty with the reason in `error` when it cannot be made (an empty name, a
    // missing source, a folder or file that cannot be made private).
    static QString place(const QString &base, const QString &source, const QString &filename, QString *error = nullptr);

    // Removes the copies under `base` last handed over before `cutoff`.
    static void removeOlderThan(const QString &base, const QDateTime &cutoff);
};

} // namespace tolvic
