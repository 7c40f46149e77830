#pragma once

#include "backend/models/file_attachment.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace tolvic {

// The entries of the "Add attachment" menu, in menu order.
enum class _AttachmentOption { image, video, document, giphy };

// The menu label, the file-dialog extensions and the attachment type of an option. The type of
// `giphy` fails: a GIF is sent at once and never becomes a file attachment.
QString attachmentOptionLabel(_AttachmentOption option);
QStringList attachmentOptionExtensions(_AttachmentOption option);
FileAttachmentType attachmentOptionType(_AttachmentOption option);

// The option a file's name gives (the last path component, in lower case); none: unsupported.
std::optional<_AttachmentOption> _attachmentOptionForFilename(const QString &path);

// A picked or dropped file: its path, and the size and bytes the dialog or drop reported, if any.
struct IntakeFile {
    IntakeFile(QString filePath, std::optional<qint64> reportedSize = std::nullopt, QByteArray reportedBytes = QByteArray())
        : path(std::move(filePath))
        , size(reportedSize)
        , bytes(std::move(reportedBytes))
    {
    }
    QString path;
    std::optional<qint64> size;
    QByteArray bytes;
};

// What one batch came to: the attachments to add (file order) and the error toast shown, if any.
struct IntakeResult {
    std::vector<FileAttachment> attachments;
    std::optional<QString> error;
};

// Turns picked and dropped files into pending attachments: the count and size checks, the typing
// by name and the thumbnails (JPEG files in the temporary directory). Error texts are shown as
// toasts here; the caller adds the attachments when its pane is still shown.
class AttachmentIntake {
public:
    static constexpr int kMaxPendingAttachments = 8;

    AttachmentIntake() = delete;

    // `pendingCount` attachments are already in the tray; `forced` types every file (a menu pick).
    static QCoro::Task<IntakeResult> _processAttachmentFiles(std::vector<IntakeFile> files, int pendingCount,
                                                             std::optional<_AttachmentOption> forced);
    // Files dropped on the pane: unsupported ones (by name, and anything that is not a plain,
    // non-empty file) are skipped with a toast, the others processed by their names.
    static QCoro::Task<IntakeResult> _handleDroppedAttachments(std::vector<IntakeFile> files, int pendingCount);

    // A JPEG of at most 400 × 400 at quality 60 from the video's first frame, written to a new
    // file in the temporary directory; its path. Decodes off the UI thread.
    static QCoro::Task<QString> makeVideoThumbnail(QString videoPath);
};

} // namespace tolvic
