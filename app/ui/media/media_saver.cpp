/*
 * Saves the file of one media message to a place the user picks. saveMediaMessage loads the
 * message, turns away other kinds with a toast, and hands it to one of two helpers.
 * _saveGiphyMedia downloads the GIF and _saveAttachmentMedia finds the stored file; both ask for a
 * target only once they have something to save, and write it through QSaveFile. They answer false
 * when the user cancels and throw on failure, and saveMediaMessage alone turns that into a log
 * line and toasts.
 */
#include "ui/media/media_saver.h"

#include "backend/http/http_transfer.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_endpoints.h"
#include "backend/text_exception.h"
#include "backend/util/attachment_storage.h"
#include "ui/media/gif_search.h"
#include "ui/media/gif_view.h"
#include "ui/components/toasts.h"

#include <QFile>
#include <QSaveFile>

namespace tolvic {

namespace {

constexpr qint64 kCopyChunk = 256 * 1024;

// Copies in pieces into a file that appears only when complete.
void copyFile(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        throw TextException(QStringLiteral("Attachment file cannot be read"));
    // An empty source is at its end at once, so the loop below would skip and commit an empty
    // file.
    if (source.size() == 0)
        throw TextException(QStringLiteral("Attachment file is empty"));
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly))
        throw TextException(QStringLiteral("The chosen file cannot be written"));
    // A file of 600 KiB goes over in pieces of 256, 256 and 88 KiB, so memory use does not grow
    // with the file. An empty piece before the end means that reading failed. Throwing leaves the
    // target uncommitted, and QSaveFile then discards what was written and keeps a file already
    // there.
    while (!source.atEnd()) {
        const QByteArray piece = source.read(kCopyChunk);
        if (piece.isEmpty() || target.write(piece) != piece.size())
            throw TextException(QStringLiteral("The chosen file cannot be written"));
    }
    if (!target.commit())
        throw TextException(QStringLiteral("The chosen file cannot be written"));
}

// Writes the bytes into a file that appears only when complete.
void writeFile(const QByteArray &bytes, const QString &to)
{
    QSaveFile target(to);
    // The steps run in this order and stop at the first that fails, so commit is reached only
    // after every byte was taken.
    if (!target.open(QIODevice::WriteOnly) || target.write(bytes) != bytes.size() || !target.commit())
        throw TextException(QStringLiteral("The chosen file cannot be written"));
}

HttpHeaders programUserAgentHeader()
{
    HttpHeaders headers;
    headers.append(qMakePair(QByteArray("User-Agent"), programUserAgent().toUtf8()));
    return headers;
}

// The GIF's file as the GIF service serves it (the configured media address, never one from a
// message), no larger than a GIF the screens would show.
QCoro::Task<bool> _saveGiphyMedia(std::shared_ptr<MessageReads> reads, Message message, SaveLocationChooser chooser)
{
    QCoro::Task<std::optional<GiphyMessage>> reading = reads->giphyOf(message.id).getSingleOrNull();
    const std::optional<GiphyMessage> giphy = co_await std::move(reading);
    if (!giphy)
        throw TextException(QStringLiteral("Giphy not found"));
    const std::optional<QUrl> url = gif_search::mediaUrl(serviceEndpoints().gifMediaBaseUrl, giphy->giphy);
    if (!url)
        throw TextException(QStringLiteral("Failed to download giphy"));
    // The download comes before the dialog, so a failed one never asks the user for a place.
    QCoro::Task<HttpResponse> fetching = httpGet(*url, programUserAgentHeader(), GifView::kMaxBytes);
    const HttpResponse response = co_await std::move(fetching);
    if (response.status < 200 || response.status > 299)
        throw TextException(QStringLiteral("Failed to download giphy"));
    QCoro::Task<std::optional<QString>> choosing = chooser(QStringLiteral("giphy-") + giphy->giphy + QStringLiteral(".gif"));
    const std::optional<QString> target = co_await std::move(choosing);
    if (!target || target->isEmpty())
        co_return false;
    writeFile(response.body, *target);
    co_return true;
}

QCoro::Task<bool> _saveAttachmentMedia(std::shared_ptr<MessageReads> reads, QString userId, Message message, SaveLocationChooser chooser)
{
    QCoro::Task<std::optional<AttachmentMessage>> reading = reads->attachmentOf(message.id).getSingleOrNull();
    const std::optional<AttachmentMessage> attachment = co_await std::move(reading);
    if (!attachment)
        throw TextException(QStringLiteral("Attachment not found"));
    // The sender may still save an attachment they locked themselves.
    if (attachment->isLocked && message.senderId != userId)
        throw TextException(QStringLiteral("The attachment is locked by its sender"));
    const QString stored = attachment->path.value_or(QString()).trimmed();
    if (stored.isEmpty())
        throw TextException(QStringLiteral("Attachment not downloaded yet"));
    const QString path = resolveStoredAttachmentPath(userId, stored);
    // QFile gives size 0 for a missing file too, so both cases end here, before the dialog opens.
    // copyFile looks again, since the file can change while the user chooses.
    if (QFile(path).size() == 0)
        throw TextException(QStringLiteral("Attachment file is empty"));
    QCoro::Task<std::optional<QString>> choosing = chooser(cleanSuggestedFileName(attachment->filename));
    const std::optional<QString> target = co_await std::move(choosing);
    if (!target || target->isEmpty())
        co_return false;
    copyFile(path, *target);
    co_return true;
}

} // namespace

QString cleanSuggestedFileName(const QString &filename)
{
    // Both separators are cut, whichever system the name came from: "a/b\c/d.pdf" becomes
    // "c/d.pdf" and then "d.pdf". A name that ends in a separator leaves nothing and falls back to
    // "attachment".
    QString name = filename.section(QLatin1Char('\\'), -1).section(QLatin1Char('/'), -1);
    QString cleaned;
    // Format characters include the direction overrides, which can make a name show another ending
    // than it has. They go before the dots are stripped, so that an invisible character cannot
    // shield a leading dot.
    for (const QChar c : std::as_const(name)) {
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
            cleaned.append(c);
    }
    cleaned = cleaned.trimmed();
    while (cleaned.startsWith(QLatin1Char('.')))
        cleaned.remove(0, 1);
    return cleaned.isEmpty() ? QStringLiteral("attachment") : cleaned;
}

QCoro::Task<> saveMediaMessage(std::shared_ptr<MessageRepository> messages, std::shared_ptr<MessageReads> reads, QString userId,
                               QString messageId, SaveLocationChooser chooser)
{
    std::optional<Message> message;
    try {
        QCoro::Task<std::optional<Message>> reading = messages->getMessageById(messageId).getSingleOrNull();
        message = co_await std::move(reading);
    } catch (...) {
        logger().e(QStringLiteral("Error while saving media"), describeException(std::current_exception()));
        showErrorToast(QStringLiteral("Failed to save media"));
        co_return;
    }
    if (!message) {
        showErrorToast(QStringLiteral("Unable to find message"));
        co_return;
    }
    if (message->type != MessageType::attachment && message->type != MessageType::giphy) {
        showErrorToast(QStringLiteral("Save media is only available for media messages"));
        co_return;
    }
    try {
        // Stays false when the user cancels, which ends without any toast.
        bool saved = false;
        // Thrown inside the try, so a message that is gone takes the same way as a failed save: a
        // log line and the general toast.
        if (message->deletedAt || message->timedOutAt)
            throw TextException(QStringLiteral("The message is no longer available"));
        if (message->type == MessageType::giphy) {
            QCoro::Task<bool> saving = _saveGiphyMedia(reads, *message, chooser);
            saved = co_await std::move(saving);
        } else {
            QCoro::Task<bool> saving = _saveAttachmentMedia(reads, userId, *message, chooser);
            saved = co_await std::move(saving);
        }
        if (saved)
            showSuccessToast(QStringLiteral("Media saved successfully"));
    } catch (...) {
        logger().e(QStringLiteral("Error while saving media"), describeException(std::current_exception()));
        showErrorToast(QStringLiteral("Failed to save media"));
    }
}

} // namespace tolvic
