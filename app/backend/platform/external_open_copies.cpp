/*
 * Makes private copies of stored files, under cleaned names, for handing to other applications,
 * and removes old ones. place() cleans the name, clears out expired copies, and then reuses or
 * writes the copy in a folder derived from the source's path. Age is judged by modification times,
 * which reuse renews, so touching a copy is what keeps it. Failure is an empty return, with the
 * reason in `error` if the caller gave one.
 */
#include "backend/platform/external_open_copies.h"

#include "backend/platform/private_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvic {

namespace {

constexpr qsizetype kMaxNameBytes = 255;
constexpr qint64 kChunk = 1 << 20;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Covers control characters, invisible format characters such as direction overrides, which can
// make a name read differently from what it is, and characters Windows does not allow in names.
// Slashes are missing because sanitisedName() has already cut the path off.
bool isRefused(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
           || QStringLiteral("<>:\"|?*").contains(c);
}

// `name` cut to at most kMaxNameBytes UTF-8 bytes, whole characters only, its extension kept.
QString fitted(const QString &name)
{
    if (name.toUtf8().size() <= kMaxNameBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // An extension counts only up to 16 characters after the dot; a longer one is cut like the
    // rest. 300 letters "a" with ".pdf" keep 251 letters, 255 bytes in all.
    const QString extension = dot > 0 && name.size() - dot <= 17 ? name.mid(dot) : QString();
    QString stem = name.left(name.size() - extension.size());
    while (!stem.isEmpty() && (stem + extension).toUtf8().size() > kMaxNameBytes) {
        stem.chop(1);
        // Chopping the second half of a surrogate pair leaves the first half alone, which is not a
        // character, so it goes too.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem.isEmpty() ? QString() : stem + extension;
}

// The folder of one stored file's copy: named after the stored file's path.
QString keyOf(const QString &source)
{
    // Cleaning the absolute path lets different spellings of it share a folder, while two stored
    // files shown under the same name stay apart.
    const QString path = QDir::cleanPath(QFileInfo(source).absoluteFilePath());
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

bool copyInto(const QString &source, const QString &target, QString *error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("Cannot read the stored file: ") + in.errorString());
        return false;
    }
    QFile out(target);
    QString reason;
    // NewOnly refuses an existing target, so nothing is written into a file or link already there;
    // place() removes such leftovers first.
    if (!PrivateFiles::open(out, QIODevice::WriteOnly | QIODevice::NewOnly, &reason)) {
        setError(error, QStringLiteral("Cannot create the copy: ") + reason);
        return false;
    }
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(kChunk);
        // After a read error atEnd() may stay false, so the loop stops here and the check below
        // reports the failure.
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            break;
        if (out.write(chunk) != chunk.size()) {
            setError(error, QStringLiteral("Cannot write the copy: ") + out.errorString());
            out.close();
            QFile::remove(target);
            return false;
        }
    }
    // Buffered writes can fail as late as the flush, for instance on a full disk. The partial copy
    // is removed so that it is not left under the final name.
    if (in.error() != QFileDevice::NoError || !out.flush()) {
        setError(error, QStringLiteral("Cannot copy the stored file"));
        out.close();
        QFile::remove(target);
        return false;
    }
    return true;
}

} // namespace

// "..\dir\.notes?.txt" becomes "notes_.txt": only the last path part stays, refused characters
// turn into "_", and leading dots go. A name such as ".." or "dir/" ends up empty, which place()
// reports as an error.
QString ExternalOpenCopies::sanitisedName(const QString &filename)
{
    QString name = filename;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    for (QChar &c : name) {
        if (isRefused(c))
            c = QLatin1Char('_');
    }
    name = name.trimmed();
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    // Removing a dot can expose a space: ". a" becomes "a".
    name = name.trimmed();
    return fitted(name);
}

QString ExternalOpenCopies::folder(const QString &base)
{
    return QDir::cleanPath(base + QStringLiteral("/opened-files"));
}

QString ExternalOpenCopies::place(const QString &base, const QString &source, const QString &filename, QString *error)
{
    const QString name = sanitisedName(filename);
    if (name.isEmpty()) {
        setError(error, QStringLiteral("The file's name leaves nothing to name the copy"));
        return {};
    }
    const QFileInfo stored(source);
    if (!stored.isFile()) {
        setError(error, QStringLiteral("The stored file is missing"));
        return {};
    }
    if (base.isEmpty()) {
        setError(error, QStringLiteral("No directory of the program's own"));
        return {};
    }
    // Runs before the existing copy is looked at, so an expired copy of this same source is
    // removed and written afresh.
    removeOlderThan(base, QDateTime::currentDateTimeUtc().addSecs(-std::chrono::seconds(kKeptFor).count()));

    const QString directory = folder(base) + QLatin1Char('/') + keyOf(source);
    QString reason;
    if (!PrivateFiles::ensureDirectoryTree(base, directory, &reason)) {
        setError(error, QStringLiteral("Cannot make the copies' folder private: ") + reason);
        return {};
    }
    const QString target = directory + QLatin1Char('/') + name;
    const QFileInfo existing(target);
    // A stored file never changes: a copy of its size is the copy made before (the application
    // it was handed to may still hold it open).
    if (existing.isFile() && !existing.isSymLink() && existing.size() == stored.size()) {
        if (!PrivateFiles::restrictFile(target, &reason)) {
            setError(error, QStringLiteral("Cannot make the copy private: ") + reason);
            return {};
        }
        // ReadWrite does not truncate the file. If it cannot be opened the copy is still returned,
        // only its age is not renewed.
        QFile file(target);
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
        return target;
    }
    // exists() follows links and is false for a dangling one, hence the second test. remove()
    // deletes the link, not what it points to; if it fails, NewOnly makes copyInto() fail.
    if (existing.exists() || existing.isSymLink())
        QFile::remove(target);
    if (!copyInto(source, target, error))
        return {};
    return target;
}

void ExternalOpenCopies::removeOlderThan(const QString &base, const QDateTime &cutoff)
{
    if (base.isEmpty())
        return;
    QDir copies(folder(base));
    if (!copies.exists())
        return;
    for (const QFileInfo &entry : copies.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        // Only real folders are kept here, so anything else goes whatever its age. The link test
        // is needed because isDir() follows links.
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entry.absoluteFilePath());
            continue;
        }
        // A folder's copy was last handed over when it was last written or touched.
        QDateTime last = entry.lastModified();
        // Touching a file does not change its folder's time, so the newest time of both counts. A
        // folder from Monday with a copy touched on Wednesday dates from Wednesday.
        for (const QFileInfo &file : QDir(entry.absoluteFilePath()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (file.lastModified() > last)
                last = file.lastModified();
        }
        if (last < cutoff)
            QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

} // namespace tolvic
