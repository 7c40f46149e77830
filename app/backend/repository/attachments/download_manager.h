#pragma once

#include "backend/repository/attachments/concurrent_queue_processor.h"
#include "backend/repository/session/user_session.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QObject;

namespace tolvic {

struct DecryptionData {
    QString aesKey;
    QString hmacKey;
};

enum class DownloadStatus { downloading, completed, failed };

struct DownloadTask {
    // Storage name of the target file.
    QString fileName;
    QString blobId;
    // Turns a blob id into a download address.
    std::function<QCoro::Task<QString>(QString)> getUrl;
    DecryptionData decryptionData;
};

// The attachment downloads of one sign-in: one HTTP client shared by all of them, and the bounded
// queue (10 at once) keyed by blob id followed by storage name. Its tasks run in the sign-in's
// task scope; stop() gives up the transfers under way. Held as a shared pointer.
class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
public:
    explicit DownloadManager(UserSession session,
                             int maxConcurrent = ConcurrentQueueProcessor<DownloadTask, DownloadStatus>::kMaxConcurrent);
    ~DownloadManager();

    // The task's status stream; see ConcurrentQueueProcessor::add.
    std::shared_ptr<StatusStream<DownloadStatus>> add(DownloadTask task);
    // The default address resolver: BlobDownloadUrlMutation's `url`, or empty without data.
    std::function<QCoro::Task<QString>(QString)> defaultResolver() const;
    void stop();

    const ConcurrentQueueProcessor<DownloadTask, DownloadStatus> &processor() const { return m_processor; }

private:
    static QCoro::Task<> work(std::weak_ptr<DownloadManager> weak, DownloadTask task, std::function<void(DownloadStatus)> push);

    UserSession m_session;
    std::unique_ptr<QObject> m_owner;
    QNetworkAccessManager *m_network = nullptr;
    ConcurrentQueueProcessor<DownloadTask, DownloadStatus> m_processor;
};

} // namespace tolvic
