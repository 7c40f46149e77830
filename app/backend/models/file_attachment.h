#pragma once

#include <QString>

#include <optional>

namespace tolvic {

enum class FileAttachmentType { audio, video, document, image };

// The word a type goes by wherever it leaves C++ (the maps QML reads, logs): "audio", "video",
// "document" or "image".
QString fileAttachmentTypeName(FileAttachmentType type);
// The type a word names; any other word counts as a document.
FileAttachmentType fileAttachmentTypeNamed(const QString &name);

// One file prepared for sending: the name it is sent under, the local file, an optional local
// preview image (null or blank: none) and its kind.
struct FileAttachment {
    QString filename;
    QString path;
    std::optional<QString> thumbPath;
    FileAttachmentType type = FileAttachmentType::document;

    bool operator==(const FileAttachment &) const = default;
    // "FileAttachment(filename: …, path: …, thumbPath: …, type: FileAttachmentType.…)"
    QString toString() const;
};

} // namespace tolvic
