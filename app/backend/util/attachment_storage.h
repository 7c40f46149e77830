#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// Attachment files live directly in the application-support directory, each under
// "<ENV_NAME>-<user id>-<storage name>".

// The full path of a storage name for the user `userId`; fails with "No logged in user" when the
// id is empty.
QString attachmentFilePath(const QString &userId, const QString &storageName);

// The full path of a storage name for the signed-in user (Prefs); fails with "No logged in user"
// when none is stored.
QCoro::Task<QString> getFilePath(QString storageName);

} // namespace tolvic
