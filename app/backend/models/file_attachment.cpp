#include "backend/models/file_attachment.h"

namespace tolvic {

namespace {

QString typeName(FileAttachmentType type)
{
    switch (type) {
    case FileAttachmentType::audio:
        return QStringLiteral("audio");
    case FileAttachmentType::video:
        return QStringLiteral("video");
    case FileAttachmentType::document:
        return QStringLiteral("document");
    case FileAttachmentType::image:
        return QStringLiteral("image");
    }
    return QStringLiteral("?");
}

} // namespace

QString FileAttachment::toString() const
{
    return QStringLiteral("FileAttachment(filename: ") + filename + QStringLiteral(", path: ") + path + QStringLiteral(", thumbPath: ")
        + thumbPath.value_or(QStringLiteral("null")) + QStringLiteral(", type: FileAttachmentType.") + typeName(type) + QLatin1Char(')');
}

} // namespace tolvic
