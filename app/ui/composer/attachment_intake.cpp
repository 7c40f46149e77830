/*
 * Turns local files into attachments for the composer. Dropped files are first sorted into
 * supported and skipped ones, and the supported ones then go through the general processing: count
 * and size limits for the whole batch, then one attachment per usable file, with a JPEG thumbnail
 * in the temp directory for images and videos. A broken limit refuses the batch, while a failed
 * thumbnail costs an attachment only its preview. Limit errors and skipped drops reach the user as
 * toasts and the caller through the result.
 */
#include "ui/composer/attachment_intake.h"

#include "backend/crypto/blob_cipher.h"
#include "backend/face/video_frame_reader.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"
#include "backend/utils/compress_image.h"
#include "backend/utils/document_mime.h"
#include "ui/components/toasts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <memory>

namespace tolvic {

namespace {

constexpr int kVideoThumbnailSize = 400;
constexpr int kVideoThumbnailQuality = 60;

// Cuts at the last backslash, then at the last slash: "C:\pics/a.png" gives "pics/a.png", then
// "a.png". A path without either comes back whole.
QString lastComponent(const QString &path)
{
    // Windows paths split at "\" too.
    QString name = path.section(QLatin1Char('\\'), -1);
    return name.section(QLatin1Char('/'), -1);
}

QString newTemporaryJpegPath()
{
    return QDir::tempPath() + QDir::separator() + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".jpg");
}

bool endsWithAny(const QString &lowerName, std::initializer_list<const char *> endings)
{
    // The comparison is case-sensitive, so the caller must pass a lower-cased name.
    for (const char *ending : endings) {
        if (lowerName.endsWith(QLatin1String(ending)))
            return true;
    }
    return false;
}

// A plain file with content: no directory, no link (which could point anywhere), nothing empty.
bool isPlainFileWithContent(const IntakeFile &file)
{
    const QFileInfo info(file.path);
    // The link test is needed besides isFile(), which follows a link and accepts one that leads to
    // a file.
    if (info.isSymLink() || !info.isFile())
        return false;
    // A size that came with the file wins over the one on disk, so a given size of 0 rejects the
    // file.
    return file.size.value_or(info.size()) > 0;
}

void writeVideoThumbnail(VideoFrameReader &reader, const QString &videoPath, const QString &target)
{
    const QImage image = reader.firstFrame(videoPath, kVideoThumbnailSize);
    // A failed save may leave part of a file at the target; the caller removes it when this
    // throws.
    if (image.isNull() || !image.save(target, "JPEG", kVideoThumbnailQuality))
        throw TextException(QStringLiteral("error generating thumbnail"));
}

} // namespace

QString attachmentOptionLabel(_AttachmentOption option)
{
    switch (option) {
    case _AttachmentOption::image:
        return QStringLiteral("Image");
    case _AttachmentOption::video:
        return QStringLiteral("Video");
    case _AttachmentOption::document:
        return QStringLiteral("Document");
    case _AttachmentOption::giphy:
        return QStringLiteral("Giphy");
    }
    return QString();
}

QStringList attachmentOptionExtensions(_AttachmentOption option)
{
    switch (option) {
    case _AttachmentOption::image:
        return {QStringLiteral("jpg"), QStringLiteral("png")};
    case _AttachmentOption::video:
        return {QStringLiteral("mov"), QStringLiteral("mp4")};
    case _AttachmentOption::document:
        return kDocumentExtensions;
    case _AttachmentOption::giphy:
        return {};
    }
    return {};
}

FileAttachmentType attachmentOptionType(_AttachmentOption option)
{
    switch (option) {
    case _AttachmentOption::image:
        return FileAttachmentType::image;
    case _AttachmentOption::video:
        return FileAttachmentType::video;
    case _AttachmentOption::document:
        return FileAttachmentType::document;
    case _AttachmentOption::giphy:
        break;
    }
    // Reached for giphy, which has no file behind it.
    throw TextException(QStringLiteral("Giphy is sent directly and does not map to a file attachment type."));
}

std::optional<_AttachmentOption> _attachmentOptionForFilename(const QString &path)
{
    const QString name = lastComponent(path).toLower();
    if (endsWithAny(name, {".png", ".jpg", ".jpeg"}))
        return _AttachmentOption::image;
    if (endsWithAny(name, {".mp4", ".mov"}))
        return _AttachmentOption::video;
    for (const QString &extension : kDocumentExtensions) {
        // The extensions are listed without their dot; adding it keeps a name that merely ends in
        // the same letters from matching.
        if (name.endsWith(QLatin1Char('.') + extension))
            return _AttachmentOption::document;
    }
    return std::nullopt;
}

// Decodes and saves the first frame on a pool thread and returns the path of the JPEG. Every
// expected failure, from a missing reader to an unwritable file, reaches the caller as the same
// TextException.
QCoro::Task<QString> AttachmentIntake::makeVideoThumbnail(QString videoPath)
{
    struct Outcome {
        QString path;
        std::optional<QString> error;
    };
    const QString target = newTemporaryJpegPath();
    // The registered reader (the face layer's, loaded at the first video).
    std::shared_ptr<VideoFrameReader> reader;
    try {
        reader = ServiceRegistry::instance().tryFind<VideoFrameReader>();
    } catch (const std::exception &error) {
        // A failing lookup is logged and then treated like an absent reader.
        logger().e(QStringLiteral("No video frame reader: ") + QString::fromUtf8(error.what()));
    }
    if (!reader)
        throw TextException(QStringLiteral("error generating thumbnail"));
    // The lambda holds copies, and its shared_ptr keeps the reader alive until the worker ends,
    // even if the registry lets go of it. Standard exceptions travel back as data in the outcome.
    auto future = QtConcurrent::run([reader, videoPath, target]() -> Outcome {
        try {
            writeVideoThumbnail(*reader, videoPath, target);
            return Outcome{target, std::nullopt};
        } catch (const std::exception &error) {
            QFile::remove(target);
            return Outcome{{}, QString::fromUtf8(error.what())};
        }
    });
    Outcome outcome = co_await future;
    if (outcome.error)
        throw TextException(QStringLiteral("error generating thumbnail"));
    QString path = outcome.path;
    co_return path;
}

QCoro::Task<IntakeResult> AttachmentIntake::_processAttachmentFiles(std::vector<IntakeFile> files, int pendingCount,
                                                                    std::optional<_AttachmentOption> forced)
{
    IntakeResult result;
    // All or nothing: with room for two more, a batch of three adds none. Files that would be
    // skipped further down count too.
    if (pendingCount + static_cast<qsizetype>(files.size()) > kMaxPendingAttachments) {
        result.error = QStringLiteral("Cannot upload more than 8 attachments at the same time.");
        showErrorToast(*result.error);
        co_return result;
    }
    // Sizes are checked for the whole batch before any thumbnail is made, so one file that is too
    // large refuses the others at no cost. A missing file has size 0, passes here and is dropped
    // in the next loop.
    for (const IntakeFile &file : files) {
        if (file.size.value_or(QFileInfo(file.path).size()) > kMaxBlobPlaintextSize) {
            result.error = QStringLiteral("Each file to upload must not be more than 100MB");
            showErrorToast(*result.error);
            co_return result;
        }
    }
    for (const IntakeFile &file : files) {
        // A forced option sets the type whatever the name says, but the thumbnail below still goes
        // by the name: an .mp4 forced to document is a document with a video thumbnail.
        const std::optional<_AttachmentOption> option = forced ? forced : _attachmentOptionForFilename(file.path);
        if (!option || !isPlainFileWithContent(file))
            continue;
        FileAttachment attachment;
        attachment.filename = lastComponent(file.path);
        attachment.path = file.path;
        // Giphy must not be forced: the conversion throws outside the try below and ends the whole
        // batch.
        attachment.type = attachmentOptionType(*option);
        const QString lowerName = attachment.filename.toLower();
        try {
            if (endsWithAny(lowerName, {".mp4", ".mov"})) {
                QCoro::Task<QString> making = makeVideoThumbnail(file.path);
                attachment.thumbPath = co_await std::move(making);
            } else if (endsWithAny(lowerName, {".png", ".jpg", ".jpeg"})) {
                QCoro::Task<QByteArray> compressing = compressImage(file.path, file.bytes);
                const QByteArray jpeg = co_await std::move(compressing);
                const QString target = newTemporaryJpegPath();
                QFile out(target);
                // A short write counts as a failure, and thumbPath is set only after this check.
                if (!out.open(QIODevice::WriteOnly) || out.write(jpeg) != jpeg.size())
                    throw TextException(QStringLiteral("The thumbnail could not be written"));
                attachment.thumbPath = target;
            }
        } catch (...) {
            // Whatever was thrown stops here, so the attachment is still added, without a
            // thumbnail, and the loop goes on.
            logger().e(QStringLiteral("Error while generating thumbnail:"), describeException(std::current_exception()));
        }
        result.attachments.push_back(attachment);
    }
    co_return result;
}

QCoro::Task<IntakeResult> AttachmentIntake::_handleDroppedAttachments(std::vector<IntakeFile> files, int pendingCount)
{
    if (files.empty())
        co_return IntakeResult{};
    std::vector<IntakeFile> supported;
    int unsupported = 0;
    for (IntakeFile &file : files) {
        // Filtering before the processing keeps unsupported files from counting towards its
        // limits.
        if (_attachmentOptionForFilename(file.path) && isPlainFileWithContent(file))
            supported.push_back(std::move(file));
        else
            ++unsupported;
    }
    std::optional<QString> skipped;
    if (unsupported > 0) {
        skipped = supported.empty() ? QStringLiteral("Dropped files are not supported.")
                                    : QStringLiteral("Some dropped files are not supported and were skipped.");
        showErrorToast(*skipped);
    }
    if (supported.empty()) {
        IntakeResult none;
        none.error = skipped;
        co_return none;
    }
    QCoro::Task<IntakeResult> processing = _processAttachmentFiles(std::move(supported), pendingCount, std::nullopt);
    IntakeResult result = co_await std::move(processing);
    // An error from the processing outranks the notice about skipped files. An error therefore
    // does not mean that nothing was accepted: of three dropped files with one unsupported, two
    // can come back as attachments along with the notice.
    if (!result.error)
        result.error = skipped;
    co_return result;
}

} // namespace tolvic
