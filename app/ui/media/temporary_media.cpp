#include "ui/media/temporary_media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace tolvic {

bool discardTemporaryMediaFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    static const QRegularExpression ownName(
        QStringLiteral("^(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.(?:jpg|m4a)|camera_[0-9]{1,20}\\.png)$"));
    const QFileInfo info(path);
    if (!ownName.match(info.fileName()).hasMatch() || info.isSymLink() || !info.isFile())
        return false;
    if (QDir(info.absolutePath()).canonicalPath() != QDir(QDir::tempPath()).canonicalPath())
        return false;
    return QFile::remove(info.absoluteFilePath());
}

void discardTemporaryFilesOf(const FileAttachment &attachment)
{
    // The thumbnail is always a file of ours (a camera photo is its own thumbnail); the attachment's
    // path is otherwise the user's file.
    if (attachment.thumbPath)
        discardTemporaryMediaFile(*attachment.thumbPath);
}

} // namespace tolvic
