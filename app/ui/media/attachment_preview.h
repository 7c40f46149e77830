#pragma once

#include "backend/models/file_attachment.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tolvic {

// The thumbnail of one tray tile: its aspect (width ÷ height) and either the rendered JPEG of a
// PDF's first page or an image file to draw.
struct _AttachmentTileData {
    double aspectRatio = 1;
    std::optional<QByteArray> bytes;
    std::optional<QString> imagePath;
    bool operator==(const _AttachmentTileData &) const = default;
};

// The page each received PDF was last read at, by message id: the 100 most recent, for the process.
class PdfAttachmentPageMemory {
public:
    static constexpr int kMaxEntries = 100;

    PdfAttachmentPageMemory() = delete;

    // The remembered page (1-based), else 1.
    static int initialPageFor(const QString &key);
    // Pages of 0 or less are ignored; the key becomes the newest entry.
    static void rememberPage(int page, const QString &key);
    // Forgets every page (tests).
    static void clear();
};

// A tile is 72 high and 72 × aspect wide, at most 400; an aspect that is not a finite number
// above 0 counts as 1.
double attachmentTileWidth(std::optional<double> aspectRatio);

// Loads a tray tile's thumbnail off the UI thread: image files by their header (never decoded
// whole), PDFs by rendering page 1 as a JPEG (quality 70, 300 pixels high). None for other kinds
// and on failure (logged "Error while loading image thumbnail" / "Error while generating pdf thumbnail").
QCoro::Task<std::optional<_AttachmentTileData>> _loadTileData(FileAttachment attachment);

// Whether the system's default application may open a file of this name: only the document
// extensions the attachment menu offers (a peer's "x.desktop" is never launched).
bool isExternallyOpenableName(const QString &filename);

// Opens `path` with the system's default application: a stored file (inside the application-
// support directory) as a private copy named `filename` (ExternalOpenCopies), a file elsewhere
// (picked by the user) as it is. A refused name or a failed launch shows
// "Unable to open " + `filename` + "." (the name as display_text::isolatedName shows it). Answers
// whether it was opened.
bool _openExternalViewer(const QString &path, const QString &filename);

} // namespace tolvic
