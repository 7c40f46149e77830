#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tolvic {

// The document types the attachment picker offers, in the order it lists them.
extern const QStringList kDocumentExtensions;

// MIME type of a document extension ("PDF", " .docx " and "pdf" all work); none when unknown.
std::optional<QString> documentMimeTypeForExtension(const QString &extension);

} // namespace tolvic
