/*
 * Maps attachment kinds to words and back, and renders an attachment as one line of text that
 * includes the file name and paths as they are.
 */
#include "backend/models/file_attachment.h"

namespace tolvic {

QString fileAttachmentTypeName(FileAttachmentType type)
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
    // Reached only by a value outside the four enumerators, such as a cast integer.
    return QStringLiteral("?");
}

FileAttachmentType fileAttachmentTypeNamed(const QString &name)
{
    // Document is left out because the fallback below returns it anyway, as it does for an empty
    // or unknown word.
    for (FileAttachmentType type : {FileAttachmentType::audio, FileAttachmentType::video, FileAttachmentType::image}) {
        if (name == fileAttachmentTypeName(type))
            return type;
    }
    return FileAttachmentType::document;
}

QString FileAttachment::toString() const
{
    return QStringLiteral("FileAttachment(filename: ") + filename + QStringLiteral(", path: ") + path + QStringLiteral(", thumbPath: ")
           + thumbPath.value_or(QStringLiteral("null")) + QStringLiteral(", type: FileAttachmentType.") + fileAttachmentTypeName(type)
           + QLatin1Char(')');
}

} // namespace tolvic
