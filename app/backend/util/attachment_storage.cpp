#include "backend/util/attachment_storage.h"

#include "backend/app_config.h"
#include "backend/box/box_store.h"
#include "backend/prefs.h"
#include "backend/server_exceptions.h"

#include <QDir>

namespace tolvic {

QString attachmentFilePath(const QString &userId, const QString &storageName)
{
    if (userId.isEmpty())
        throw TextException(QStringLiteral("No logged in user"));
    const QString name = appConfig().environment.name + QLatin1Char('-') + userId + QLatin1Char('-') + storageName;
    return BoxStore::instance().homeDirectory() + QLatin1Char('/') + name;
}

QCoro::Task<QString> getFilePath(QString storageName)
{
    const QString userId = Prefs::loggedInUserId().value_or(QString());
    co_return attachmentFilePath(userId, storageName);
}

} // namespace tolvic
