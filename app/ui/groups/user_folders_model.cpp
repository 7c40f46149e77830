/*
 * Converts the path from userFolder to a file URL on each call, keeping nothing.
 */
#include "ui/groups/user_folders_model.h"

#include "backend/platform/user_folders.h"

namespace tolvic {

UserFolders::UserFolders(QObject *parent)
    : QObject(parent)
{
}

QUrl UserFolders::pictures()
{
    return QUrl::fromLocalFile(userFolder(UserFolder::pictures));
}

} // namespace tolvic
