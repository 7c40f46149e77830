/*
 * Moves the encrypted files of attachment messages between the local attachment folder and the
 * blob store during one sign-in. Two watch loops, one per direction, look for pending
 * attachment_message rows and run a pass when woken. An upload pass works through its rows in
 * turn: encrypt into a temporary blob, ask for an address, send, record the outcome. A download
 * pass only starts a task per row, and that task waits for the matching attachment_blob row, hands
 * the blob to the download manager and stores the file name. The row's status is what survives a
 * restart; the member flags and sets only cover work in flight. Coroutines check the session's
 * scope again after suspensions, since the sign-in may have ended meanwhile.
 */
#include "backend/repository/attachments/attachment_repository.h"

#include "backend/async/clock.h"
#include "backend/async/resume.h"
#include "backend/async/task_scope.h"
#include "backend/crypto/blob_cipher.h"
#include "backend/crypto/blob_stream.h"
#include "backend/database/database.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/server_address.h"
#include "backend/logger.h"
#include "backend/repository/attachments/blob_transfer.h"
#include "backend/repository/row_helpers.h"
#include "backend/repository/table_watch_loop.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/util/attachment_storage.h"
#include "backend/utils/base64.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <coroutine>

namespace tolvic {

namespace {

// Used twice: the watch loop learns from it that something changed, and the pass then runs it
// again to read the current rows.
const QString kPendingUploads = QStringLiteral("SELECT * FROM attachment_message WHERE is_upload = 1 AND upload_status = 0");
const QString kPendingDownloads =
    QStringLiteral("SELECT * FROM attachment_message WHERE is_upload = 0 AND download_status <> 2 AND "
                   "(download_status IN (0, 3) OR path IS NULL OR (thumbnail_id <> '' AND thumb_path IS NULL))");

// Looked up on each call, so a listener registered later is still found. With no listener the
// network counts as unavailable and both kinds of pass return without doing anything.
bool networkFlagOfRegisteredListener()
{
    const std::shared_ptr<NetworkListenerRepository> listener = ServiceRegistry::instance().tryFind<NetworkListenerRepository>();
    return listener && listener->isNetworkAvailable();
}

// Decides for one row that getAttachment has just read. A failed row is not taken up again,
// whatever is missing. Otherwise a missing main file, or a named thumbnail without a stored path,
// is enough, even when the status says success.
bool needsDownload(const AttachmentMessage &row)
{
    if (row.isUpload || row.downloadStatus == AttachmentMessageStatus::failed)
        return false;
    return row.downloadStatus == AttachmentMessageStatus::none || row.downloadStatus == AttachmentMessageStatus::loading || !row.path
           || (!row.thumbnailId.trimmed().isEmpty() && !row.thumbPath);
}

bool isBlank(const std::optional<QString> &value)
{
    return !value || value->trimmed().isEmpty();
}

// The storage name of one file of a received attachment: hex SHA-256 of
// "<conversation>-<message>-<file id>", then the main file name's extension when it is safe.
QString storageNameOf(const QString &conversationId, const QString &messageId, const QString &fileId, const QString &filename)
{
    // Ids a, b and c are hashed as "a-b-c" into 64 hex digits. The same ids always give the same
    // name, so a repeated download aims at the same file, and the thumbnail gets a name of its own
    // through its file id.
    const QByteArray text = (conversationId + QLatin1Char('-') + messageId + QLatin1Char('-') + fileId).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex()) + attachmentExtensionOf(filename);
}

Options$Mutation$BlobUploadUrlMutation uploadUrlOptions(const QString &conversationId, const QString &attachmentId)
{
    return Options$Mutation$BlobUploadUrlMutation(
        Variables$Mutation$BlobUploadUrlMutation(Enum$BlobType::MESSAGE_attachment, conversationId, attachmentId));
}

QString uploadUrlOf(const std::optional<Mutation$BlobUploadUrlMutation> &data)
{
    if (!data)
        throw TextException(QStringLiteral("The server answered the upload address without data"));
    return data->blobUploadUrl().url();
}

// Encrypts a file into a blob file on the thread pool; failures travel back as values.
struct EncryptJob {
    QString source;
    QString target;
    QByteArray key;
    // Written on the pool thread and read only after the future has finished, so it needs no lock.
    std::exception_ptr error;
};

// The lambda shares ownership of the job, so its paths and key stay valid on the pool thread even
// if the waiting coroutine goes away first.
QFuture<void> startEncryptJob(std::shared_ptr<EncryptJob> job)
{
    return QtConcurrent::run([job] {
        try {
            encryptFileToBlob(job->source, job->target, job->key);
        } catch (...) {
            job->error = std::current_exception();
        }
    });
}

AttachmentInfo infoData(std::optional<QByteArray> bytes, QString path)
{
    AttachmentInfoData data;
    data.bytes = std::move(bytes);
    data.path = std::move(path);
    return data;
}

AttachmentMessagesCompanion statusChange(AttachmentMessageStatus status)
{
    AttachmentMessagesCompanion change;
    change.downloadStatus = status;
    return change;
}

// An upload item whose outcome is decided before anything is sent.
class RefusedUpload : public TextException {
public:
    using TextException::TextException;
};

// The file of an upload item is not there: trying again soon changes nothing.
class MissingUploadFile : public FileSystemException {
public:
    using FileSystemException::FileSystemException;
};

// Answers of the store that say "not now" rather than "never".
bool isTransientStatus(int status)
{
    // 408, 429 and 503 give true, so the row stays pending; 403 or 404 give false, and the row
    // ends up failed.
    return status == 408 || status == 429 || status >= 500;
}

} // namespace

// One wait for an attachment_blob row, ended by the row, by stop() or by the end of the sign-in.
struct AttachmentRepositoryImpl::BlobWait {
    std::optional<QString> blobId;
    bool done = false;
    // Empty until the coroutine really suspends. If finish() runs before that, only `done` is set
    // and there is nothing to resume.
    std::coroutine_handle<> waiter;
    LiveQuery feed;
    std::shared_ptr<void> scopeClosing;

    // The row, an error, stop() and the closing scope can all call this, in any order; the first
    // call wins and the rest return at once.
    void finish()
    {
        if (done)
            return;
        done = true;
        if (waiter) {
            // Handed to resumeFromEventLoop rather than resumed directly, so the code after the
            // wait does not run inside the caller, which may be stop() walking m_blobWaits.
            std::coroutine_handle<> handle = waiter;
            waiter = {};
            resumeFromEventLoop(handle);
        }
    }
    struct Awaiter {
        std::shared_ptr<BlobWait> wait;
        // A wait that was finished before the co_await goes straight on; suspending then would
        // leave it with nobody to resume it.
        bool await_ready() const { return wait->done; }
        void await_suspend(std::coroutine_handle<> handle) { wait->waiter = handle; }
        std::optional<QString> await_resume() const { return wait->blobId; }
    };
};

AttachmentRepositoryImpl::AttachmentRepositoryImpl(UserSession session)
    : AttachmentRepositoryImpl(std::move(session), Options{})
{
}

// Empty options fall back to the registered network listener and the system clock. The network
// manager is a child of m_owner and is deleted with it, so it needs no delete of its own.
AttachmentRepositoryImpl::AttachmentRepositoryImpl(UserSession session, Options options)
    : m_session(std::move(session))
    , m_isNetworkAvailable(options.isNetworkAvailable ? std::move(options.isNetworkAvailable)
                                                      : std::function<bool()>(networkFlagOfRegisteredListener))
    , m_clock(options.clock ? options.clock : &Clock::system())
    , m_downloads(std::make_shared<DownloadManager>(m_session, options.maxConcurrentDownloads))
    , m_owner(std::make_unique<QObject>())
    , m_network(new QNetworkAccessManager(m_owner.get()))
{
}

AttachmentRepositoryImpl::~AttachmentRepositoryImpl()
{
    stop();
}

// The repository must already be owned by a shared_ptr: called from a constructor,
// weak_from_this() would be empty and both tasks would end at once. A running listener holds a
// strong reference, so letting go of the last outside one does not end it; stop() does.
void AttachmentRepositoryImpl::startListeners()
{
    std::weak_ptr<AttachmentRepositoryImpl> weak = weak_from_this();
    m_session.scope->start(
        [weak]() -> QCoro::Task<> {
            if (const auto self = weak.lock()) {
                QCoro::Task<> listening = self->listenForAttachmentsToDownload();
                co_await std::move(listening);
            }
        },
        QStringLiteral("Error while listening for attachments to download"));
    m_session.scope->start(
        [weak]() -> QCoro::Task<> {
            if (const auto self = weak.lock()) {
                QCoro::Task<> listening = self->listenForAttachmentsToUpload();
                co_await std::move(listening);
            }
        },
        QStringLiteral("Error while listening for attachments to upload"));
}

// Ends the loops, blob waits, retry timer, downloads and open network replies. It may run more
// than once, as the destructor calls it again. Nothing here clears m_stopped, so a stopped
// repository cannot listen again.
void AttachmentRepositoryImpl::stop()
{
    // Set before anything is woken: a coroutine that resumes because of the steps below reads it
    // to tell a stop from a failed wait.
    m_stopped = true;
    for (std::shared_ptr<TableWatchLoop> *loop : {&m_downloadLoop, &m_uploadLoop}) {
        if (*loop)
            (*loop)->stop();
        loop->reset();
    }
    for (const std::weak_ptr<BlobWait> &weak : m_blobWaits) {
        if (const auto wait = weak.lock()) {
            wait->feed.cancel();
            wait->finish();
        }
    }
    m_blobWaits.clear();
    m_uploadRetry.reset();
    m_downloads->stop();
    // The manager is the parent of its replies, so this reaches the transfers still open.
    // findChildren returns a separate list, which stays valid if an abort removes a reply.
    for (QNetworkReply *reply : m_network->findChildren<QNetworkReply *>())
        reply->abort();
}

QCoro::Task<> AttachmentRepositoryImpl::listenForAttachmentsToDownload()
{
    const std::shared_ptr<AttachmentRepositoryImpl> self = shared_from_this();
    if (m_stopped)
        co_return;
    m_downloadLoop = watchLoop(true);
    // A second reference to the loop: stop() resets the member while run() may still be suspended,
    // and the loop has to outlive that run.
    const std::shared_ptr<TableWatchLoop> loop = m_downloadLoop;
    QCoro::Task<> running = loop->run();
    co_await std::move(running);
}

QCoro::Task<> AttachmentRepositoryImpl::listenForAttachmentsToUpload()
{
    const std::shared_ptr<AttachmentRepositoryImpl> self = shared_from_this();
    if (m_stopped)
        co_return;
    // No upload has begun at this point, so the blob files found now were left by an earlier run
    // that ended before it could remove them.
    removeStaleUploadBlobs();
    m_uploadLoop = watchLoop(false);
    const std::shared_ptr<TableWatchLoop> loop = m_uploadLoop;
    QCoro::Task<> running = loop->run();
    co_await std::move(running);
}

namespace {

// The unreachable co_return makes this a coroutine. The exception is therefore kept in the
// returned task and appears where the pass is awaited, not at the call that creates it.
QCoro::Task<> repositoryGone()
{
    throw OwnerGoneException();
    co_return;
}

} // namespace

std::shared_ptr<TableWatchLoop> AttachmentRepositoryImpl::watchLoop(bool downloads)
{
    std::weak_ptr<AttachmentRepositoryImpl> weak = weak_from_this();
    TableWatchLoop::Options options;
    // The rows themselves are not used: each delivered result asks for one pass.
    options.watched = Query(downloads ? kPendingDownloads : kPendingUploads);
    options.wakes = TableWatchLoop::Wakes::coalesced;
    // Not a coroutine itself: it returns the member's task, and that member takes its own strong
    // reference in its first line. The loop thus holds only a weak pointer and does not keep the
    // repository alive between passes.
    options.pass = [weak, downloads]() -> QCoro::Task<> {
        const std::shared_ptr<AttachmentRepositoryImpl> self = weak.lock();
        if (!self)
            return repositoryGone();
        return downloads ? self->processPendingDownloads() : self->processPendingUploads();
    };
    options.watchError = QStringLiteral("Error while watching attachments");
    options.passError = downloads ? QStringLiteral("Error while processing pending downloads; the listener stops")
                                  : QStringLiteral("Error while processing pending uploads; the listener stops");
    return TableWatchLoop::watch(m_session, std::move(options));
}

// ---- uploads ----

QCoro::Task<> AttachmentRepositoryImpl::processPendingUploads()
{
    // Keeps the repository alive over the suspensions below, whatever happens to the references
    // outside.
    const std::shared_ptr<AttachmentRepositoryImpl> self = shared_from_this();
    m_session.scope->throwIfClosed();
    // One pass at a time: a second one would read the same pending rows and send them twice.
    if (!m_isNetworkAvailable() || m_uploading)
        co_return;
    m_uploading = true;
    const UserSession session = m_session;
    // A co_await is not allowed inside a catch block and the flag has to be cleared on every path,
    // so the exception is kept here and thrown again after the cleanup.
    std::exception_ptr failure;
    bool retryLater = false;
    try {
        QCoro::Task<std::vector<AttachmentMessage>> reading = session.database->get<AttachmentMessage>(Query(kPendingUploads));
        const std::vector<AttachmentMessage> rows = co_await std::move(reading);
        for (const AttachmentMessage &row : rows) {
            session.scope->throwIfClosed();
            if (!m_isNetworkAvailable())
                break;
            QCoro::Task<std::optional<Message>> findingMessage = session.database->getSingleOrNull<Message>(messageById(row.messageId));
            const std::optional<Message> message = co_await std::move(findingMessage);
            // Without its message the conversation id is unknown, so the row is passed over; it
            // stays pending and does not ask for a retry.
            if (!message)
                continue;
            // Main file first, then the thumbnail, which needs both a stored path and an id.
            std::vector<std::pair<QString, QString>> items;
            if (!isBlank(row.path))
                items.emplace_back(row.attachmentId, *row.path);
            if (!isBlank(row.thumbPath) && !row.thumbnailId.trimmed().isEmpty())
                items.emplace_back(row.thumbnailId, *row.thumbPath);
            // Both files sent gives success; one refused gives failed. If the main file is sent
            // and the thumbnail gets a transient answer, the row stays pending, and since nothing
            // is recorded per file the next pass sends both again.
            bool success = true;
            bool keepPending = false;
            for (const auto &item : items) {
                if (!m_isNetworkAvailable()) {
                    success = false;
                    break;
                }
                try {
                    QCoro::Task<UploadOutcome> uploading = uploadItem(item.first, item.second, message->conversationId, row.aesKey);
                    const UploadOutcome uploaded = co_await std::move(uploading);
                    if (uploaded == UploadOutcome::transient) {
                        keepPending = true;
                        retryLater = true;
                        break;
                    }
                    success = success && uploaded == UploadOutcome::uploaded;
                } catch (const ScopeClosedException &) {
                    // Has to get past the catch-all below, which would otherwise treat the end of
                    // the sign-in as a failed upload and ask for a retry.
                    throw;
                } catch (const MissingUploadFile &) {
                    logger().e(QStringLiteral("Error while uploading attachment"), describeException(std::current_exception()));
                    // The row stays pending but retryLater is left alone, so this case by itself
                    // starts no timer; the row is read again by whichever pass comes next.
                    keepPending = true;
                    break;
                } catch (...) {
                    // No upload address, no answer: this row stays pending and is tried again after
                    // a while; the next rows go on.
                    logger().e(QStringLiteral("Error while uploading attachment"), describeException(std::current_exception()));
                    keepPending = true;
                    retryLater = true;
                    break;
                }
            }
            session.scope->throwIfClosed();
            // If the network went away meanwhile, the result is not recorded, not even for a row
            // that was sent in full; the next pass takes it again.
            if (keepPending || !m_isNetworkAvailable())
                continue;
            AttachmentMessagesCompanion outcome;
            outcome.uploadStatus = success ? AttachmentMessageStatus::success : AttachmentMessageStatus::failed;
            QCoro::Task<std::int64_t> writing = session.database->update(outcome, Query(QStringLiteral("id = ?"), row.id));
            co_await std::move(writing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the calls below, because removeStaleUploadBlobs returns at once while it is
    // set.
    m_uploading = false;
    // After a failure no timer is started, since the exception thrown below ends the upload
    // listener.
    if (!failure)
        scheduleUploadRetry(retryLater);
    removeStaleUploadBlobs();
    if (failure)
        std::rethrow_exception(failure);
}

void AttachmentRepositoryImpl::removeStaleUploadBlobs()
{
    // During a pass a matching file may be the blob being written or sent, so nothing is touched
    // then.
    if (m_uploading)
        return;
    // The names uploadItem gives its blob files ("upload-" and QTemporaryFile's six characters).
    const QFileInfo pattern(attachmentFilePath(m_session.userId, QStringLiteral("upload-??????.blob")));
    const QDir directory = pattern.absoluteDir();
    // Each ? stands for exactly one character, so upload-a1B2c3.blob matches while attachments
    // stored under their hash names do not.
    for (const QString &name : directory.entryList({pattern.fileName()}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (!QFile::remove(directory.filePath(name)))
            logger().w(QStringLiteral("Could not remove a stale upload file"));
    }
}

// Called at the end of a pass that did not fail. A pass that needs no retry also resets the count,
// so the next trouble starts again from the shortest delay.
void AttachmentRepositoryImpl::scheduleUploadRetry(bool needed)
{
    if (!needed || m_stopped) {
        m_uploadRetries = 0;
        m_uploadRetry.reset();
        return;
    }
    const std::chrono::milliseconds delay = uploadRetryDelay(++m_uploadRetries);
    logger().d(QStringLiteral("Pending uploads are tried again in %1 ms").arg(delay.count()));
    std::weak_ptr<AttachmentRepositoryImpl> weak = weak_from_this();
    // The timer only wakes the loop, so the retry runs as an ordinary pass under the same guards.
    // It holds a weak pointer and checks the loop, as either may be gone when it fires.
    m_uploadRetry = m_clock->startTimer(delay, false, [weak] {
        const auto self = weak.lock();
        if (self && self->m_uploadLoop)
            self->m_uploadLoop->wake();
    });
}

// Doubles per failed pass up to the limit: 1 gives kFirstUploadRetryDelay, 2 twice that, 4 eight
// times that. Leaving the loop at the limit keeps a large count from overflowing the delay.
std::chrono::milliseconds AttachmentRepositoryImpl::uploadRetryDelay(int failures)
{
    std::chrono::milliseconds delay = kFirstUploadRetryDelay;
    for (int i = 1; i < failures && delay < kMaxUploadRetryDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxUploadRetryDelay);
}

// Sends one file and tells the pass how it went. `refused` is final and marks the row failed,
// `transient` keeps it pending, and an exception, such as a missing file or no upload address,
// also keeps it pending. The arguments are taken by value because the coroutine goes on using them
// after it suspends.
QCoro::Task<AttachmentRepositoryImpl::UploadOutcome> AttachmentRepositoryImpl::uploadItem(QString attachmentId, QString storedPath,
                                                                                          QString conversationId, QString key)
{
    const std::shared_ptr<AttachmentRepositoryImpl> self = shared_from_this();
    const UserSession session = m_session;
    const QString source = resolveStoredAttachmentPath(session.userId, storedPath);
    if (!QFileInfo(source).isFile())
        throw MissingUploadFile(QStringLiteral("File not found: ") + source);
    // Refused here rather than by the store: the blob would exceed the upload limit.
    if (QFileInfo(source).size() > kMaxBlobPlaintextSize) {
        logger().e(QStringLiteral("Attachment refused: the file is too large to send"));
        co_return UploadOutcome::refused;
    }

    // The blob is written beside the attachment files (owner-only, as QTemporaryFile makes it) and
    // removed once sent.
    auto blobFile = std::make_shared<QTemporaryFile>(
        QFileInfo(attachmentFilePath(session.userId, QStringLiteral("upload-XXXXXX.blob"))).absoluteFilePath());
    if (!blobFile->open())
        throw FileSystemException(QStringLiteral("Could not write ") + blobFile->fileTemplate());
    // Closing keeps the file and its name, so the encryption job can write to it by path. The file
    // is removed when the last reference to this object goes, on errors as well.
    blobFile->close();
    auto job = std::make_shared<EncryptJob>();
    job->source = source;
    job->target = blobFile->fileName();
    job->key = bytesFromBase64(key);
    QFuture<void> encrypting = startEncryptJob(job);
    // Encryption runs on the pool so that a large file does not block the event loop; the job's
    // own exception is thrown again here, on the coroutine's side.
    co_await encrypting;
    if (job->error)
        std::rethrow_exception(job->error);
    session.scope->throwIfClosed();

    Options$Mutation$BlobUploadUrlMutation options = uploadUrlOptions(conversationId, attachmentId);
    QueryResult<Mutation$BlobUploadUrlMutation> result = co_await mutate$BlobUploadUrlMutation(session.client, options);
    session.scope->throwIfClosed();
    // An answer with errors or without data throws, which the pass treats as a reason to try again
    // later.
    const QUrl url(uploadUrlOf(dataOrThrow(std::move(result))));
    // An address that is malformed or not allowed is a refusal, not an error: the row ends as
    // failed and no request goes to that address.
    if (!url.isValid() || !isAllowedServerAddress(url)) {
        logger().e(QStringLiteral("Attachment refused: the upload address is not allowed"));
        co_return UploadOutcome::refused;
    }
    QList<QPair<QByteArray, QByteArray>> headers;
    // This header states the size range the store accepts for the body; a blob outside it is
    // turned down by the store.
    headers.append(qMakePair(QByteArray("x-goog-content-length-range"), QByteArray(kContentLengthRange)));
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    QCoro::Task<int> putting = putBlobFile(m_network, url, blobFile->fileName(), headers);
    const int status = co_await std::move(putting);
    // 200 returns uploaded, 503 returns transient and 403 returns refused. A redirect such as 302
    // is not followed here and counts as refused.
    if (status < 300)
        co_return UploadOutcome::uploaded;
    if (isTransientStatus(status)) {
        logger().e(QStringLiteral("Attachment upload not taken now (status %1); it is tried again later").arg(status));
        co_return UploadOutcome::transient;
    }
    logger().e(QStringLiteral("Attachment refused by the store (status %1)").arg(status));
    co_return UploadOutcome::refused;
}

// ---- downloads ----

QCoro::Task<> AttachmentRepositoryImpl::processPendingDownloads()
{
    const std::shared_ptr<AttachmentRepositoryImpl> self = shared_from_this();
    m_session.scope->throwIfClosed();
    if (!m_isNetworkAvailable() || m_downloading)
        co_return;
    m_downloading = true;
    const UserSession session = m_session;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::vector<AttachmentMessage>> reading = session.database->get<AttachmentMessage>(Query(kPendingDownloads));
        const std::vector<AttachmentMessage> rows = co_await std::move(reading);
        for (const AttachmentMessage &row : rows) {
            session.scope->throwIfClosed();
            if (!m_isNetworkAvailable())
                break;
            if (m_fetching.contains(row.messageId))
                continue;
            QCoro::Task<std::optional<Message>> findingMessage = session.database->getSingleOrNull<Message>(messageById(row.messageId));
            const std::optional<Message> message = co_await std::move(findingMessage);
            if (!message || m_fetching.contains(row.messageId))
                continue;
            const QString conversationId = message->conversationId;
            const QString messageId = row.messageId;
            // Inserted before the start: if the task were to finish before start() returned, an
            // insert made afterwards would never be removed and the message would be skipped from
            // then on.
            m_fetching.insert(messageId);
            std::weak_ptr<AttachmentRepositoryImpl> weak = weak_from_this();
            const bool started = session.scope->start(
                [weak, conversationId, messageId]() -> QCoro::Task<> {
                    std::shared_ptr<AttachmentRepositoryImpl> repository = weak.lock();
                    if (!repository)
                        co_return;
                    // Kept so that the message leaves m_fetching on failure too; the scope then
                    // gets the exception along with the error text given below.
                    std::exception_ptr error;
                    try {
                        QCoro::Task<std::optional<AttachmentInfo>> fetching = repository->getAttachment(conversationId, messageId);
                        co_await std::move(fetching);
                    } catch (...) {
                        error = std::current_exception();
                    }
                    repository->m_fetching.remove(messageId);
                    if (error)
                        std::rethrow_exception(error);
                },
                QStringLiteral("Error while fetching attachment"));
            // The task did not run, so the removal at its end will not happen either.
            if (!started)
                m_fetching.remove(messageId);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_downloading = false;
    if (failure)
        std::rethrow_exception(failure);
}

// Returns the blob id once the matching row exists, at once if it is already there. There is no
// time limit: the wait can last until stop() or sign-out. No value means that it was stopped or
// that the watch failed; a closed scope throws.
QCoro::Task<std::optional<QString>> AttachmentRepositoryImpl::waitForBlob(QString attachmentId, QString conversationId)
{
    const std::shared_ptr<AttachmentRepositoryImpl> self = shared_from_this();
    auto wait = std::make_shared<BlobWait>();
    if (m_stopped)
        co_return std::nullopt;
    m_session.scope->throwIfClosed();
    // Entries whose coroutine has gone are dropped here, so the list does not grow with abandoned
    // waits.
    std::erase_if(m_blobWaits, [](const std::weak_ptr<BlobWait> &weak) { return weak.expired(); });
    m_blobWaits.push_back(wait);
    // The callbacks are stored in objects that the wait itself owns, so a strong pointer in them
    // would form a cycle and the wait would never be freed.
    std::weak_ptr<BlobWait> weakWait = wait;
    // A sign-in that ends ends its waits, also without a stop().
    wait->scopeClosing = m_session.scope->onClose([weakWait] {
        if (const auto w = weakWait.lock()) {
            w->feed.cancel();
            w->finish();
        }
    });
    wait->feed = m_session.database->watch<AttachmentBlob>(
        Query(QStringLiteral("SELECT * FROM attachment_blob WHERE attachment_id = ? AND conversation_id = ? LIMIT 1"), attachmentId,
              conversationId),
        [weakWait](std::vector<AttachmentBlob> rows) {
            const auto w = weakWait.lock();
            // The feed reports an empty result as long as no row exists, and may report again
            // after the wait has ended; both are ignored.
            if (!w || rows.empty() || w->done)
                return;
            w->blobId = rows.front().blobId;
            w->finish();
        },
        [weakWait](std::exception_ptr error) {
            logger().e(QStringLiteral("Error while waiting for an attachment blob"), describeException(error));
            if (const auto w = weakWait.lock())
                w->finish();
        });
    BlobWait::Awaiter waiting;
    waiting.wait = wait;
    const std::optional<QString> blobId = co_await waiting;
    // Cancels the feed and drops the scope hook before returning, so neither calls into a finished
    // wait.
    wait->feed.cancel();
    wait->scopeClosing.reset();
    std::erase_if(m_blobWaits, [&wait](const std::weak_ptr<BlobWait> &weak) { return weak.expired() || weak.lock() == wait; });
    // A wait ended by the closing scope leaves with an exception here, so callers do not mistake
    // sign-out for a blob that could not be found.
    m_session.scope->throwIfClosed();
    co_return blobId;
}

// Fetches whatever files the message's attachment still lacks and keeps the row's status in step.
// Each state goes to onInfo, and the last one reported is the result; a row that needs nothing
// reports nothing and returns no value.
QCoro::Task<std::optional<AttachmentInfo>> AttachmentRepositoryImpl::getAttachment(QString conversationId, QString messageId,
                                                                                   std::function<void(AttachmentInfo)> onInfo)
{
    const std::shared_ptr<AttachmentRepositoryImpl> self = shared_from_this();
    const UserSession session = m_session;
    session.scope->throwIfClosed();
    std::optional<AttachmentInfo> last;
    auto report = [&last, &onInfo](AttachmentInfo info) {
        last = info;
        if (onInfo)
            onInfo(info);
    };

    QCoro::Task<std::optional<Message>> findingMessage = session.database->getSingleOrNull<Message>(messageById(messageId));
    const std::optional<Message> message = co_await std::move(findingMessage);
    session.scope->throwIfClosed();
    if (!message) {
        report(AttachmentInfoFailed());
        co_return last;
    }
    QCoro::Task<std::optional<AttachmentMessage>> findingRow = session.database->getSingleOrNull<AttachmentMessage>(
        Query(QStringLiteral("SELECT * FROM attachment_message WHERE message_id = ? LIMIT 1"), messageId));
    const std::optional<AttachmentMessage> found = co_await std::move(findingRow);
    session.scope->throwIfClosed();
    if (!found) {
        report(AttachmentInfoFailed());
        co_return last;
    }
    const AttachmentMessage row = *found;
    if (!needsDownload(row))
        co_return last;

    report(AttachmentInfoLoading());
    const Query byId(QStringLiteral("id = ?"), row.id);
    // Written before the long wait. If the program ends now the row keeps this status, which
    // needsDownload accepts, so the fetch begins again at the next start.
    QCoro::Task<std::int64_t> markLoading = session.database->update(statusChange(AttachmentMessageStatus::loading), byId);
    co_await std::move(markLoading);

    bool failed = false;
    std::exception_ptr error;
    try {
        // Only files without a stored path are listed: a row with its main file in place and a
        // named thumbnail outstanding fetches just the thumbnail.
        QStringList missing;
        if (!row.path)
            missing << row.attachmentId;
        const QString thumbnailId = row.thumbnailId.trimmed();
        if (!thumbnailId.isEmpty() && !row.thumbPath)
            missing << thumbnailId;

        // Reached when both files are stored but the status was never moved on, for instance
        // because the program ended between the two writes. Only the status is put right, without
        // any transfer.
        if (missing.isEmpty()) {
            QCoro::Task<std::int64_t> markDone = session.database->update(statusChange(AttachmentMessageStatus::success), byId);
            co_await std::move(markDone);
            std::optional<QByteArray> bytes;
            if (row.thumbPath) {
                QFile thumb(resolveStoredAttachmentPath(session.userId, *row.thumbPath));
                // An unreadable thumbnail throws into the catch below, so the success just written
                // is replaced by failed.
                if (!thumb.open(QIODevice::ReadOnly))
                    throw FileSystemException(QStringLiteral("File not found: ") + thumb.fileName());
                bytes = thumb.readAll();
            }
            report(infoData(bytes, row.path.value_or(QString())));
            co_return last;
        }

        for (const QString &fileId : missing) {
            session.scope->throwIfClosed();
            // Ids from another device become part of a file name only when they are plain.
            if (!isSafeAttachmentId(fileId) || !isSafeAttachmentId(conversationId) || !isSafeAttachmentId(messageId))
                throw TextException(QStringLiteral("Attachment id is not usable in a file name"));
            const QString storageName = storageNameOf(conversationId, messageId, fileId, row.filename);
            QCoro::Task<std::optional<QString>> waiting = waitForBlob(fileId, conversationId);
            const std::optional<QString> blobId = co_await std::move(waiting);
            session.scope->throwIfClosed();
            // Given up at sign-out: the row stays as it is for the next sign-in.
            if (!blobId && m_stopped)
                throw ScopeClosedException(session.scope->name());
            if (!blobId) {
                failed = true;
                break;
            }
            DownloadTask task;
            task.fileName = storageName;
            task.blobId = *blobId;
            task.getUrl = m_downloads->defaultResolver();
            task.decryptionData.aesKey = row.aesKey;
            task.decryptionData.hmacKey = row.hmacKey;
            std::shared_ptr<StatusStream<DownloadStatus>> stream = m_downloads->add(std::move(task));
            // The awaiter is a local: GCC destroys a temporary awaiter of a co_await twice.
            StatusStream<DownloadStatus>::LastAwaiter ending = StatusStream<DownloadStatus>::lastStatus(stream);
            // Ends with the download's last status. A stream that closes without one gives no
            // value, which the comparison below counts as a failure.
            const std::optional<DownloadStatus> status = co_await ending;
            session.scope->throwIfClosed();
            if (status != DownloadStatus::completed) {
                failed = true;
                break;
            }
            AttachmentMessagesCompanion stored;
            if (fileId == row.attachmentId && !row.path)
                stored.path = std::optional<QString>(storageName);
            else
                stored.thumbPath = std::optional<QString>(storageName);
            // Stored file by file, so a main file that has arrived keeps its path even if the
            // thumbnail then fails.
            QCoro::Task<std::int64_t> storing = session.database->update(stored, byId);
            co_await std::move(storing);
        }
    } catch (const ScopeClosedException &) {
        // Leaves the row marked as loading instead of failed; a failed row would not be taken up
        // again at the next sign-in.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logger().e(QStringLiteral("Error while fetching attachment blob"), describeException(error));
        failed = true;
    }
    // Checked again before the final write, so a sign-in that has ended does not get its row
    // marked as failed.
    session.scope->throwIfClosed();
    QCoro::Task<std::int64_t> markOutcome =
        session.database->update(statusChange(failed ? AttachmentMessageStatus::failed : AttachmentMessageStatus::success), byId);
    co_await std::move(markOutcome);
    if (failed)
        report(AttachmentInfoFailed());
    co_return last;
}

} // namespace tolvic
