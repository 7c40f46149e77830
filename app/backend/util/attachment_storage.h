#pragma once

#include "backend/text_exception.h"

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

// Fails with this when a stored path value would lead outside the application-support directory.
class AttachmentPathException : public TextException {
public:
    using TextException::TextException;
};

// The file of a stored `path` / `thumb_path` value for `userId`. A full path (starting with "/"
// or holding ":\\") is used as it is, but only when it lies inside the application-support
// directory; any other value is a storage name, a plain file name without separators, and goes
// through attachmentFilePath. Anything else fails with AttachmentPathException.
QString resolveStoredAttachmentPath(const QString &userId, const QString &storedValue);

// An extension taken from a file name someone else gave: 1 to 16 ASCII letters or digits.
bool isSafeAttachmentExtension(const QString &extension);
// An id that may become part of a file name: 1 to 64 ASCII letters, digits, "_" or "-".
bool isSafeAttachmentId(const QString &id);

// ".<ext>" for the text after the last "." of `filename` when it is a safe extension; empty
// when the name has no dot or the extension is not safe (it is dropped).
QString attachmentExtensionOf(const QString &filename);

} // namespace tolvic
