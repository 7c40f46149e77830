#include "backend/platform/user_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tolvic {

QString userFolder(UserFolder kind)
{
    QStandardPaths::StandardLocation location = QStandardPaths::HomeLocation;
    switch (kind) {
    case UserFolder::home:
        return QDir::homePath();
    case UserFolder::pictures:
        location = QStandardPaths::PicturesLocation;
        break;
    case UserFolder::videos:
        location = QStandardPaths::MoviesLocation;
        break;
    case UserFolder::documents:
        location = QStandardPaths::DocumentsLocation;
        break;
    case UserFolder::downloads:
        location = QStandardPaths::DownloadLocation;
        break;
    }
    // The desktop may name a folder that was never made (a fresh account): the home folder then.
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return QDir::homePath();
}

} // namespace tolvic
