/*
 * Maps document extensions to MIME types from one fixed table, which also supplies the public
 * extension list, so the two cannot drift apart.
 */
#include "backend/utils/document_mime.h"

#include <array>
#include <utility>

namespace tolvic {

namespace {

// Row order is the order of kDocumentExtensions. The count is part of the type: change it with the
// rows, since a spare entry would hold null pointers.
constexpr std::array<std::pair<const char *, const char *>, 14> kDocumentMimeTable{{
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"rtf", "application/rtf"},
    {"txt", "text/plain"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
}};

QStringList extensionsOfTable()
{
    QStringList result;
    for (const auto &[extension, mime] : kDocumentMimeTable)
        result.append(QString::fromLatin1(extension));
    return result;
}

} // namespace

// Filled during static initialization, so initializers in other source files must not rely on it.
const QStringList kDocumentExtensions = extensionsOfTable();

std::optional<QString> documentMimeTypeForExtension(const QString &extension)
{
    // " .DOCX " becomes ".docx", then "docx". Only one leading dot is dropped, so "..pdf" finds
    // nothing.
    QString key = extension.trimmed().toLower();
    if (key.startsWith(QLatin1Char('.')))
        key.remove(0, 1);
    for (const auto &[ext, mime] : kDocumentMimeTable) {
        if (key == QLatin1String(ext))
            return QString::fromLatin1(mime);
    }
    return std::nullopt;
}

} // namespace tolvic
