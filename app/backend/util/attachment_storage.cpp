/*
 * Maps stored attachment names and paths to files in the BoxStore home directory.
 * attachmentFilePath builds the path for a plain name, while resolveStoredAttachmentPath also
 * takes a full path, provided it lies inside that directory, and throws AttachmentPathException
 * otherwise. The small checks at the end judge ids and extensions.
 */
#include "backend/util/attachment_storage.h"

#include "backend/app_config.h"
#include "backend/box/box_store.h"
#include "backend/prefs.h"
#include "backend/server_exceptions.h"
#include "backend/utils/safe_names.h"

#include <QDir>
#include <QFileInfo>

namespace tolvic {

QString attachmentFilePath(const QString &userId, const QString &storageName)
{
    if (userId.isEmpty())
        throw TextException(QStringLiteral("No logged in user"));
    // Environment and user id keep the files of different accounts apart in one directory: "prod",
    // "42" and "a.png" give "prod-42-a.png".
    const QString name = appConfig().environment.name + QLatin1Char('-') + userId + QLatin1Char('-') + storageName;
    return BoxStore::instance().homeDirectory() + QLatin1Char('/') + name;
}

QCoro::Task<QString> getFilePath(QString storageName)
{
    // With nobody logged in the id is empty, and attachmentFilePath throws to whoever awaits this
    // task.
    const QString userId = Prefs::loggedInUserId().value_or(QString());
    co_return attachmentFilePath(userId, storageName);
}

namespace {

bool isFullPath(const QString &value)
{
    // The second test covers drive paths such as C:\x. A relative value like "a/b.png" matches
    // neither and is refused later as not being a plain name.
    return value.startsWith(QLatin1Char('/')) || value.contains(QStringLiteral(":\\"));
}

} // namespace

QString resolveStoredAttachmentPath(const QString &userId, const QString &storedValue)
{
    const QString base = QDir::cleanPath(QFileInfo(BoxStore::instance().homeDirectory()).absoluteFilePath());
    if (isFullPath(storedValue)) {
        QString candidate = QDir::cleanPath(QDir::fromNativeSeparators(storedValue));
        // A link inside the directory must not lead out of it.
        const QFileInfo info(candidate);
        // canonicalFilePath() is empty for a missing file, so for a file that does not exist yet
        // its directory is resolved and the name appended.
        if (info.exists())
            candidate = info.canonicalFilePath();
        else if (QFileInfo(info.absolutePath()).exists())
            candidate = QFileInfo(info.absolutePath()).canonicalFilePath() + QLatin1Char('/') + info.fileName();
        const QString canonicalBase = QFileInfo(base).exists() ? QFileInfo(base).canonicalFilePath() : base;
        // The added slash keeps a sibling such as /data/app2 from passing for /data/app. The
        // unresolved base is accepted too, because a candidate whose directory does not exist was
        // never resolved.
        if (!candidate.startsWith(canonicalBase + QLatin1Char('/')) && !candidate.startsWith(base + QLatin1Char('/')))
            throw AttachmentPathException(QStringLiteral("Attachment path outside the application-support directory"));
        return candidate;
    }
    if (storedValue.isEmpty() || storedValue.contains(QLatin1Char('/')) || storedValue.contains(QLatin1Char('\\'))
        || storedValue == QLatin1String(".") || storedValue == QLatin1String("..") || storedValue.contains(QChar(0)))
        throw AttachmentPathException(QStringLiteral("Attachment storage name is not a plain file name"));
    return attachmentFilePath(userId, storedValue);
}

bool isSafeAttachmentExtension(const QString &extension)
{
    return isPlainExtension(extension);
}

bool isSafeAttachmentId(const QString &id)
{
    return isPlainId(id);
}

QString attachmentExtensionOf(const QString &filename)
{
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    const QString extension = filename.mid(dot + 1);
    // Only the text after the last dot is judged: "a.tar.gz" is checked as "gz". A refused
    // extension gives an empty string, without the dot.
    return isSafeAttachmentExtension(extension) ? QLatin1Char('.') + extension : QString();
}

} // namespace tolvic
