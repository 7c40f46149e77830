/*
 * Follows one attachment row and turns it into what the bubble draws. Once the message is set and
 * the bubble is complete, start() opens a live query; each row it delivers goes through resolve(),
 * which finds the files, and then takeState(), which publishes the result and has loadThumbnail()
 * decode a picture on a worker thread. Two counters guard the asynchronous steps: m_generation for
 * path resolving and m_thumbnailRequest for decoding. A task whose number is no longer the current
 * one drops its result, so a slow older task cannot overwrite a newer one.
 */
#include "ui/conversation/attachment_message_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_registry.h"
#include "backend/util/attachment_storage.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"
#include "ui/conversation/message_row_view_model.h"
#include "ui/media/attachment_preview.h"
#include "ui/media/media_playback_coordinator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace tolvic {

namespace {

// Stops the audio even when the message leaves the screen meanwhile; a failure is logged here.
QCoro::Task<> stopAudio(QString path)
{
    // Nothing is thrown on to the caller, so onAudioExpired() goes on to burn the message even
    // when stopping fails.
    try {
        co_await MediaPlaybackCoordinator::stopAudioIfCurrent(path);
    } catch (...) {
        logger().e(QStringLiteral("Error while stopping audio"), describeException(std::current_exception()));
    }
}

// The signed-in user's file of a stored value; never a place outside the support directory.
QCoro::Task<QString> resolveStored(QString value)
{
    // There is nothing to await; it is a coroutine to fit PathResolver. An exception comes out at
    // the co_await in resolveOne(), which logs it.
    co_return resolveStoredAttachmentPath(signedInUserId(), value);
}

// Decoded no larger than the list draws it: the smaller side at the box's size (twice the box,
// for dense screens), never enlarged, never more pixels than four boxes; never decoded whole.
QImage decodeForList(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && size.width() > 0 && size.height() > 0) {
        const double boxWidth = AttachmentMessageViewModel::kThumbnailMaxWidth;
        const double boxHeight = AttachmentMessageViewModel::kThumbnailMaxHeight;
        // A 4000x3000 photo has cover = max(0.14, 0.133) = 0.14 and pixels = 0.273, so it is read
        // at 560x420. For a 10000x500 panorama cover is 0.8, but pixels is about 0.423 and wins,
        // giving 4233x212 instead of 8000x400.
        const double cover = std::max(boxWidth / size.width(), boxHeight / size.height());
        const double pixels = std::sqrt(4.0 * boxWidth * boxHeight / (double(size.width()) * double(size.height())));
        const double scale = std::min({1.0, cover, pixels});
        // The lower limit of 1 keeps the short side of an extremely long strip from rounding to 0,
        // which would make the size empty.
        reader.setScaledSize(
            QSize(std::max(1, int(std::lround(size.width() * scale))), std::max(1, int(std::lround(size.height() * scale)))));
    }
    return reader.read();
}

// One stored path value through the resolver; none when absent or unusable (logged).
QCoro::Task<std::optional<QString>> resolveOne(AttachmentMessageViewModel::PathResolver resolver, std::optional<QString> value)
{
    if (!value || value->isEmpty())
        co_return std::nullopt;
    // Each value fails on its own: a thumbnail path that cannot be resolved becomes none and
    // leaves the file's path usable.
    try {
        QCoro::Task<QString> resolving = resolver(*value);
        QString resolved = co_await std::move(resolving);
        if (resolved.isEmpty())
            co_return std::nullopt;
        co_return resolved;
    } catch (...) {
        logger().e(QStringLiteral("Error while resolving attachment path"), describeException(std::current_exception()));
        co_return std::nullopt;
    }
}

} // namespace

_AttachmentContentType _contentTypeForValues(const QString &filename, const QString &mimeType)
{
    const QString mime = mimeType.toLower();
    if (mime.startsWith(QLatin1String("image/")))
        return _AttachmentContentType::image;
    if (mime.startsWith(QLatin1String("video/")))
        return _AttachmentContentType::video;
    if (mime.startsWith(QLatin1String("audio/")))
        return _AttachmentContentType::audio;
    // The extension keeps its dot and is cut at the last one: "clip.MP4" gives ".mp4",
    // "backup.tar.gz" gives ".gz" and so counts as a document.
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : filename.mid(dot).toLower();
    static const QStringList images{QStringLiteral(".png"), QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".gif"),
                                    QStringLiteral(".webp")};
    // Reached only when the MIME type did not decide: "video/webm" has already been answered as
    // video above, while a bare ".webm" name counts as audio.
    static const QStringList webAudio{QStringLiteral(".webm"), QStringLiteral(".weba")};
    static const QStringList videos{QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".m4v")};
    static const QStringList audios{QStringLiteral(".m4a"), QStringLiteral(".mp3"), QStringLiteral(".wav"),
                                    QStringLiteral(".aac"), QStringLiteral(".ogg"), QStringLiteral(".opus")};
    if (images.contains(extension))
        return _AttachmentContentType::image;
    if (webAudio.contains(extension))
        return _AttachmentContentType::audio;
    if (videos.contains(extension))
        return _AttachmentContentType::video;
    if (audios.contains(extension))
        return _AttachmentContentType::audio;
    return _AttachmentContentType::document;
}

bool _isPdfAttachment(const QString &filename, const QString &mimeType)
{
    return mimeType.toLower() == QLatin1String("application/pdf") || filename.toLower().endsWith(QLatin1String(".pdf"));
}

std::optional<QString> _fixUpExtension(const QString &path, const QString &mimeType)
{
    // Empty for other MIME types, which makes the function hand their path back unchanged.
    const QString extension = mimeType.contains(QLatin1String("audio"))   ? QStringLiteral(".m4a")
                              : mimeType.contains(QLatin1String("video")) ? QStringLiteral(".mp4")
                                                                          : QString();
    const QFileInfo info(path);
    if (info.exists() && info.suffix().isEmpty()) {
        if (extension.isEmpty())
            return path;
        // QFile::rename() does not overwrite, so an existing file under the longer name makes it
        // fail rather than be replaced.
        if (!QFile::rename(path, path + extension)) {
            logger().w(QStringLiteral("Error while renaming attachment file"));
            return std::nullopt;
        }
        return path + extension;
    }
    // The stored value is not updated by the rename. With "/a/clip" and "video/mp4", the first
    // call renames the file to "/a/clip.mp4"; a later call no longer finds "/a/clip" and picks up
    // the renamed file here.
    if (!extension.isEmpty() && QFileInfo::exists(path + extension))
        return path + extension;
    return path;
}

AttachmentMessageViewModel::AttachmentMessageViewModel(QObject *parent)
    : ViewModel(parent)
{
    auto &registry = ServiceRegistry::instance();
    m_reads = MessageReads::ofSignedInUser();
    m_repository = registry.tryFind<MessageRepository>();
    const std::shared_ptr<PathResolver> resolver = registry.tryFind<PathResolver>();
    // Both the pointer and the function in it are checked, since calling an empty std::function
    // throws.
    m_resolver = resolver && *resolver ? *resolver : PathResolver(resolveStored);
}

AttachmentMessageViewModel::~AttachmentMessageViewModel() = default;

void AttachmentMessageViewModel::onClose()
{
    m_query.cancel();
    // Makes a decode that is still running outdated, so its picture is dropped when it arrives.
    ++m_thumbnailRequest;
}

void AttachmentMessageViewModel::setMessage(const MessageItem &message)
{
    // Once the query runs, the message is fixed, because the query was opened for its id.
    if (m_started || message == m_message)
        return;
    m_message = message;
    emit messageChanged();
    // Given after the bubble was complete: start now.
    if (m_complete)
        start();
}

void AttachmentMessageViewModel::setSentByMe(bool sentByMe)
{
    if (sentByMe == m_isSentByMe)
        return;
    m_isSentByMe = sentByMe;
    emit messageChanged();
    // The presentation depends on the sender too, and its property notifies through stateChanged.
    emit stateChanged();
}

void AttachmentMessageViewModel::componentComplete()
{
    // Remembered because start() does nothing while the message is not valid; setMessage() then
    // starts the query when a valid one comes.
    m_complete = true;
    start();
}

void AttachmentMessageViewModel::start()
{
    if (m_started || isClosed() || !m_message.valid)
        return;
    // Set before the check for reads, so without a signed-in user the error is logged once and
    // later calls return early.
    m_started = true;
    if (!m_reads) {
        logger().e(QStringLiteral("Error while loading attachment message"), QStringLiteral("Nobody is signed in"));
        return;
    }
    // The row callback uses this, which is why onClose() cancels the query.
    m_query = m_reads->attachmentOf(m_message.row.id)
                  .watchSingleOrNull([this](std::optional<AttachmentMessage> row) { _handleAttachmentUpdate(std::move(row)); },
                                     [](std::exception_ptr error) {
                                         logger().e(QStringLiteral("Error while loading attachment message"), describeException(error));
                                     });
}

void AttachmentMessageViewModel::_handleAttachmentUpdate(std::optional<AttachmentMessage> row)
{
    if (isClosed())
        return;
    // Counted up before the check for a missing row, so a removal also outdates a resolve in
    // progress: if row 1 is still resolving when the row disappears, the counter is 2 and the late
    // result for 1 is dropped.
    const int generation = ++m_generation;
    if (!row) {
        takeState(AttachmentMessageState());
        return;
    }
    startDetached(
        this, [this, row = std::move(*row), generation]() { return resolve(row, generation); },
        QStringLiteral("Error while resolving attachment path"));
}

GuardedTask AttachmentMessageViewModel::resolve(AttachmentMessage row, int generation)
{
    // Each await stops here once the bubble is gone.
    QCoro::Task<std::optional<QString>> resolvingPath = resolveOne(m_resolver, row.path);
    std::optional<QString> path = co_await std::move(resolvingPath);
    QCoro::Task<std::optional<QString>> resolvingThumb = resolveOne(m_resolver, row.thumbPath);
    std::optional<QString> thumbPath = co_await std::move(resolvingThumb);
    // Checked after both awaits and before the fix-up, so an outdated task does not rename files
    // either.
    if (isClosed() || generation != m_generation)
        co_return;
    if (path) {
        // After a failed rename the state shown so far stays in place.
        std::optional<QString> fixed = _fixUpExtension(*path, row.mimeType);
        if (!fixed)
            co_return;
        path = std::move(fixed);
    }
    AttachmentMessageState next;
    // The row is moved only now, since its MIME type is still read above.
    next.attachment = std::move(row);
    next.path = std::move(path);
    next.thumbPath = std::move(thumbPath);
    takeState(std::move(next));
}

void AttachmentMessageViewModel::takeState(AttachmentMessageState next)
{
    // An update that changes nothing neither signals QML nor reaches the thumbnail again.
    if (isClosed() || next == m_state)
        return;
    m_state = std::move(next);
    emit stateChanged();
    loadThumbnail();
}

AttachmentMessageViewModel::Presentation AttachmentMessageViewModel::presentationFor(const AttachmentMessageState &state,
                                                                                     const Message &message, bool isSentByMe)
{
    if (!state.attachment)
        return UnavailablePresentation;
    const AttachmentMessageStatus status = state.attachment->downloadStatus;
    // A failed download is not held back here: it goes on to the cases below, and the bubble
    // learns of it through downloadFailed().
    if (status == AttachmentMessageStatus::none || status == AttachmentMessageStatus::loading)
        return SpinnerPresentation;
    // Comes before the content type, so even a voice note stays covered until burnAt is set. The
    // sender sees the content at once.
    if (message.burnDuration.has_value() && !message.burnAt.has_value() && !isSentByMe)
        return BarCardPresentation;
    if (_contentTypeFor(*state.attachment) == _AttachmentContentType::audio)
        return AudioPresentation;
    return MediaPresentation;
}

int AttachmentMessageViewModel::contentTypeValue() const
{
    // The cast relies on ContentType and _AttachmentContentType listing their values in the same
    // order; change both together.
    return m_state.attachment ? int(_contentTypeFor(*m_state.attachment)) : int(DocumentContent);
}

QUrl AttachmentMessageViewModel::fileUrl() const
{
    // fromLocalFile() escapes characters with a meaning in URLs, so a "#" in a file name does not
    // start a fragment.
    return m_state.path ? QUrl::fromLocalFile(*m_state.path) : QUrl();
}

bool AttachmentMessageViewModel::isPdf() const
{
    return m_state.attachment && _isPdfAttachment(m_state.attachment->filename, m_state.attachment->mimeType);
}

bool AttachmentMessageViewModel::downloadFailed() const
{
    return m_state.attachment && m_state.attachment->downloadStatus == AttachmentMessageStatus::failed;
}

void AttachmentMessageViewModel::loadThumbnail()
{
    QString source;
    if (m_state.attachment && m_state.path) {
        switch (_contentTypeFor(*m_state.attachment)) {
        case _AttachmentContentType::image:
            source = m_state.thumbPath.value_or(*m_state.path);
            break;
        case _AttachmentContentType::video:
            // Videos are never decoded in the list: only their thumbnail.
            source = m_state.thumbPath.value_or(QString());
            break;
        case _AttachmentContentType::audio:
        case _AttachmentContentType::document:
            break;
        }
    }
    // Skips the work only when this source has already ended in a picture or a failure. A change
    // of another field, such as the file name, therefore does not decode again, but an update
    // during a decode starts a new one.
    if (source == m_thumbnailSource && (hasThumbnail() || m_thumbnailFailed))
        return;
    m_thumbnailSource = source;
    // Raised before the check for an empty source, so a decode of the previous source is dropped
    // even when there is nothing new to load.
    const int request = ++m_thumbnailRequest;
    const bool hadPicture = hasThumbnail() || m_thumbnailFailed;
    m_thumbnail = QImage();
    m_thumbnailFailed = false;
    if (source.isEmpty()) {
        // An empty source is a failure only when the file itself is there, as for a video without
        // a thumbnail; without a path the bubble is merely not ready.
        m_thumbnailFailed = m_state.attachment && m_state.path;
        if (hadPicture || m_thumbnailFailed)
            emit thumbnailChanged();
        return;
    }
    // The old picture or failure is withdrawn right away, so it does not stand for the new source
    // while that loads.
    if (hadPicture)
        emit thumbnailChanged();
    startDetached(
        this,
        [this, request, source]() -> GuardedTask {
            // The worker gets only a copy of the path and touches no member; the members are
            // written after the await, once the request is known to be current.
            QImage image = co_await QtConcurrent::run([source] { return decodeForList(source); });
            if (isClosed() || request != m_thumbnailRequest)
                co_return;
            m_thumbnail = std::move(image);
            m_thumbnailFailed = m_thumbnail.isNull();
            emit thumbnailChanged();
        },
        QStringLiteral("Unable to decode the thumbnail"));
}

bool AttachmentMessageViewModel::requestPreview(bool isProtected)
{
    if (isClosed() || !m_state.attachment || !m_state.path)
        return false;
    const AttachmentMessage &attachment = *m_state.attachment;
    // A PDF passes this branch and gets the preview dialog, on protected messages too; other
    // documents answer false whether or not they were opened.
    if (_contentTypeFor(attachment) == _AttachmentContentType::document && !_isPdfAttachment(attachment.filename, attachment.mimeType)) {
        if (isProtected) {
            showErrorToast(QStringLiteral("Protected files cannot be opened outside Tolvic."));
            return false;
        }
        _openExternalViewer(*m_state.path, attachment.filename);
        return false;
    }
    // Audio answers false because its bubble plays it in place.
    return _contentTypeFor(attachment) != _AttachmentContentType::audio;
}

void AttachmentMessageViewModel::onExpired()
{
    if (!isClosed() && m_message.valid)
        burnMessageInBackground(m_repository, m_message.row.id);
}

void AttachmentMessageViewModel::onAudioExpired()
{
    if (isClosed())
        return;
    // Copied before waiting, since a row update may replace the state while the player stops.
    const std::optional<QString> path = m_state.path;
    if (!path) {
        onExpired();
        return;
    }
    startDetached(
        this,
        [this, path = *path]() -> GuardedTask {
            co_await stopAudio(path);
            // Checks isClosed() again, as the bubble may have closed during the wait.
            onExpired();
        },
        QStringLiteral("Error while burning the message"));
}

} // namespace tolvic
