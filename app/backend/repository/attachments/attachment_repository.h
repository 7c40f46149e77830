#pragma once

#include "backend/repository/attachments/download_manager.h"
#include "backend/repository/session/user_session.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class QObject;

namespace tolvic {

class Clock;
class TableWatchLoop;
class TimerHandle;

struct AttachmentInfoData {
    // The thumbnail's bytes, when the attachment has one.
    std::optional<QByteArray> bytes;
    // The stored path value of the main file.
    QString path;
    bool operator==(const AttachmentInfoData &) const = default;
};
struct AttachmentInfoLoading {
    bool operator==(const AttachmentInfoLoading &) const = default;
};
struct AttachmentInfoFailed {
    bool operator==(const AttachmentInfoFailed &) const = default;
};
using AttachmentInfo = std::variant<AttachmentInfoData, AttachmentInfoLoading, AttachmentInfoFailed>;

// Moves attachment files between this device and the blob store: encrypted uploads of sent
// attachments, downloads and decryption of received ones.
class AttachmentRepository {
public:
    virtual ~AttachmentRepository() = default;

    // Watch the rows to download / upload and run one pass per change, one pass at a time, until
    // stop(); a pass that fails ends its listener.
    virtual QCoro::Task<> listenForAttachmentsToDownload() = 0;
    virtual QCoro::Task<> listenForAttachmentsToUpload() = 0;
    // One pass; returns at once while the network is unavailable or a pass of its kind runs.
    virtual QCoro::Task<> processPendingDownloads() = 0;
    virtual QCoro::Task<> processPendingUploads() = 0;
    // Fetches what the message's attachment still lacks. `onInfo` hears every item; the task
    // answers the last one (none when nothing was to be done).
    virtual QCoro::Task<std::optional<AttachmentInfo>> getAttachment(QString conversationId, QString messageId,
                                                                     std::function<void(AttachmentInfo)> onInfo = {}) = 0;
};

// Bound to one sign-in. Uploads: the pending rows one after the other, each file encrypted into
// a temporary blob file and streamed to the store; a row whose file is missing, whose request
// fails or that the store does not take now (status 408, 429 or 5xx) stays pending and the pass
// goes on with the next row; a refused upload (any other status of 300 or more, an address that
// is not allowed, a file too large for the store, refused before anything is sent) marks the row
// failed. A pass that left a row pending for any reason but a missing file is followed by another
// after a back-off (1 s, doubling up to 5 minutes) while the listener runs. Downloads: a pass starts the fetch of every row that needs one
// and is not being fetched already, without waiting for them, so that one attachment whose blob
// has not arrived yet holds up no other; the files themselves go through the bounded queue of
// the DownloadManager. Held as a shared pointer.
class AttachmentRepositoryImpl final : public AttachmentRepository, public std::enable_shared_from_this<AttachmentRepositoryImpl> {
public:
    static constexpr const char *kContentLengthRange = "1,104857600";

    static constexpr std::chrono::milliseconds kFirstUploadRetryDelay{1000};
    static constexpr std::chrono::milliseconds kMaxUploadRetryDelay{300000};

    struct Options {
        // The registered NetworkListenerRepository's flag by default (false while none is registered).
        std::function<bool()> isNetworkAvailable;
        int maxConcurrentDownloads = ConcurrentQueueProcessor<DownloadTask, DownloadStatus>::kMaxConcurrent;
        // Times the retries of pending uploads; the system clock when none is given. Must outlive
        // the repository.
        Clock *clock = nullptr;
    };

    // The wait before the pass that follows `failures` passes in a row that left rows pending.
    static std::chrono::milliseconds uploadRetryDelay(int failures);

    explicit AttachmentRepositoryImpl(UserSession session);
    AttachmentRepositoryImpl(UserSession session, Options options);
    ~AttachmentRepositoryImpl() override;

    QCoro::Task<> listenForAttachmentsToDownload() override;
    QCoro::Task<> listenForAttachmentsToUpload() override;
    QCoro::Task<> processPendingDownloads() override;
    QCoro::Task<> processPendingUploads() override;
    QCoro::Task<std::optional<AttachmentInfo>> getAttachment(QString conversationId, QString messageId,
                                                             std::function<void(AttachmentInfo)> onInfo = {}) override;

    // Starts both listeners in the sign-in's scope (downloads first).
    void startListeners();
    // Ends the listeners, the waits for blob rows and the transfers under way.
    void stop();

    DownloadManager &downloadManager() { return *m_downloads; }
    // Fetches waiting for the blob row of their attachment.
    std::size_t blobWaitCount() const { return m_blobWaits.size(); }
    bool isUploading() const { return m_uploading; }
    bool isDownloading() const { return m_downloading; }

    struct BlobWait;

private:
    enum class UploadOutcome { uploaded, refused, transient };

    std::shared_ptr<TableWatchLoop> watchLoop(bool downloads);
    QCoro::Task<UploadOutcome> uploadItem(QString attachmentId, QString storedPath, QString conversationId, QString key);
    void scheduleUploadRetry(bool needed);
    QCoro::Task<std::optional<QString>> waitForBlob(QString attachmentId, QString conversationId);

    UserSession m_session;
    std::function<bool()> m_isNetworkAvailable;
    Clock *m_clock;
    std::shared_ptr<DownloadManager> m_downloads;
    std::unique_ptr<QObject> m_owner;
    QNetworkAccessManager *m_network = nullptr;
    bool m_uploading = false;
    bool m_downloading = false;
    bool m_stopped = false;
    QSet<QString> m_fetching;
    std::shared_ptr<TableWatchLoop> m_downloadLoop;
    std::shared_ptr<TableWatchLoop> m_uploadLoop;
    std::vector<std::weak_ptr<BlobWait>> m_blobWaits;
    int m_uploadRetries = 0;
    std::unique_ptr<TimerHandle> m_uploadRetry;
};

} // namespace tolvic
