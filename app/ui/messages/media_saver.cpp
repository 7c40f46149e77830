/*
 * Saves the file behind a media message to a place the user picks and reports the outcome in a
 * toast. saveMediaMessage loads the message and checks its type, _saveAttachmentMedia checks the
 * attachment and asks for the target, and copyFile writes it. The inner steps throw when something
 * is wrong; saveMediaMessage logs the detail and shows one general text. A cancelled choice is no
 * failure and ends without a toast.
 */
#include "ui/messages/media_saver.h"

#include "backend/database/database.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/text_exception.h"
#include "backend/util/attachment_storage.h"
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
    if (source.size() == 0)
        throw TextException(QStringLiteral("Attachment file is empty"));
    // An exception before commit() discards the temporary file, and a file already at that path
    // keeps its old content.
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly))
        throw TextException(QStringLiteral("The chosen file cannot be written"));
    // A file of 600 KiB goes over in pieces of 256, 256 and 88 KiB, so memory use does not grow
    // with the file.
    while (!source.atEnd()) {
        const QByteArray piece = source.read(kCopyChunk);
        // An empty piece before the end is a failed read; without this test the loop could spin
        // without moving forward.
        if (piece.isEmpty() || target.write(piece) != piece.size())
            throw TextException(QStringLiteral("The chosen file cannot be written"));
    }
    if (!target.commit())
        throw TextException(QStringLiteral("The chosen file cannot be written"));
}

// The parameters are taken by value so that they live in the coroutine while it waits for the
// database and the user.
QCoro::Task<bool> _saveAttachmentMedia(std::shared_ptr<Database> database, QString userId, Message message, SaveLocationChooser chooser)
{
    QCoro::Task<std::optional<AttachmentMessage>> reading =
        database->getSingleOrNull<AttachmentMessage>(Query(QStringLiteral("SELECT * FROM attachment_message WHERE message_id = ? LIMIT 1"), message.id));
    const std::optional<AttachmentMessage> attachment = co_await std::move(reading);
    if (!attachment)
        throw TextException(QStringLiteral("Attachment not found"));
    if (attachment->isLocked && message.senderId != userId)
        throw TextException(QStringLiteral("The attachment is locked by its sender"));
    const QString stored = attachment->path.value_or(QString()).trimmed();
    if (stored.isEmpty())
        throw TextException(QStringLiteral("Attachment not downloaded yet"));
    const QString path = resolveStoredAttachmentPath(userId, stored);
    // A file that does not exist has size 0 as well, so both cases end here, before the user is
    // asked for a target.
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
    // The text "docs\old/.photo.png" becomes "old/.photo.png", then ".photo.png", and without its
    // leading dot "photo.png".
    QString name = filename.section(QLatin1Char('\\'), -1).section(QLatin1Char('/'), -1);
    QString cleaned;
    for (const QChar c : std::as_const(name)) {
        // Format characters include the invisible right-to-left override, which can make a name
        // appear to have another ending. Surrogate halves have a category of their own and pass,
        // so emoji stay.
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
            cleaned.append(c);
    }
    cleaned = cleaned.trimmed();
    // Removes every leading dot, so the suggestion is no hidden file on Unix; a name of dots alone
    // ends up empty and becomes "attachment".
    while (cleaned.startsWith(QLatin1Char('.')))
        cleaned.remove(0, 1);
    return cleaned.isEmpty() ? QStringLiteral("attachment") : cleaned;
}

QCoro::Task<> saveMediaMessage(std::shared_ptr<MessageRepository> messages, std::shared_ptr<Database> database, QString userId,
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
        bool saved = false;
        // Withdrawn messages are turned down before the type is looked at, so nothing is read from
        // the attachment table for them.
        if (message->deletedAt || message->timedOutAt)
            throw TextException(QStringLiteral("The message is no longer available"));
        if (message->type == MessageType::giphy)
            throw TextException(QStringLiteral("Saving GIFs is not available in this version"));
        QCoro::Task<bool> saving = _saveAttachmentMedia(database, userId, *message, chooser);
        saved = co_await std::move(saving);
        if (saved)
            showSuccessToast(QStringLiteral("Media saved successfully"));
    } catch (...) {
        logger().e(QStringLiteral("Error while saving media"), describeException(std::current_exception()));
        showErrorToast(QStringLiteral("Failed to save media"));
    }
}

} // namespace tolvic
