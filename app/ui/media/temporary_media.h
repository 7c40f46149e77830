#pragma once

#include "backend/models/file_attachment.h"

#include <QString>

namespace tolvic {

// Removes a thumbnail, camera photo or voice recording that this program wrote to the temporary
// directory (a "<uuid>.jpg", "<uuid>.m4a" or "camera_<milliseconds>.png" directly inside it);
// any other path, a user's own file above all, is left alone. Answers whether a file was removed.
bool discardTemporaryMediaFile(const QString &path);

// The temporary file of an attachment that leaves the tray unsent: its thumbnail (a camera photo
// is its own thumbnail).
void discardTemporaryFilesOf(const FileAttachment &attachment);

} // namespace tolvic
