/*
 * Runs attachment downloads through the keyed queue and reports each one as a stream of statuses.
 * add() hands a task to the queue, whose worker calls work(): that resolves the blob id to an
 * address, fetches and decrypts the blob into the attachment folder, and pushes the outcome. The
 * replies belong to one network manager, which is how stop() finds them.
 */
#include "backend/repository/attachments/download_manager.h"

#include "backend/async/task_scope.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/logger.h"
#include "backend/repository/attachments/blob_transfer.h"
#include "backend/server_result.h"
#include "backend/util/attachment_storage.h"
#include "backend/utils/base64.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>

namespace tolvic {

namespace {

Options$Mutation$BlobDownloadUrlMutation downloadUrlOptions(const QString &blobId)
{
    return Options$Mutation$BlobDownloadUrlMutation(Variables$Mutation$BlobDownloadUrlMutation(blobId));
}

QString urlOf(const std::optional<Mutation$BlobDownloadUrlMutation> &data)
{
    return data ? data->blobDownloadUrl().url() : QString();
}

// The session and blob id are taken by value, so they live in the coroutine's frame while it
// waits. The scope is checked again after the answer, because the sign-in can end during the call.
QCoro::Task<QString> resolveDownloadUrl(UserSession session, QString blobId)
{
    session.scope->throwIfClosed();
    Options$Mutation$BlobDownloadUrlMutation options = downloadUrlOptions(blobId);
    QueryResult<Mutation$BlobDownloadUrlMutation> result = co_await mutate$BlobDownloadUrlMutation(session.client, options);
    session.scope->throwIfClosed();
    const QString url = urlOf(dataOrThrow(std::move(result)));
    co_return url;
}

} // namespace

DownloadManager::DownloadManager(UserSession session, int maxConcurrent)
    : m_session(session)
    , m_owner(std::make_unique<QObject>())
    , m_network(new QNetworkAccessManager(m_owner.get()))
    , m_processor([](const DownloadTask &task) { return task.blobId + task.fileName; },
                  [this](DownloadTask task, std::function<void(DownloadStatus)> push) {
                      // weak_from_this() is evaluated when the queue starts a task. In the
                      // constructor it would still be empty, since no shared pointer owns the
                      // object yet.
                      return work(weak_from_this(), std::move(task), std::move(push));
                  },
                  [session](std::function<QCoro::Task<>()> makeTask) {
                      // A false answer makes the queue give the slot back and end that task's
                      // stream with an error.
                      return session.scope->start(std::move(makeTask), QStringLiteral("Error while downloading an attachment"));
                  },
                  maxConcurrent)
{
}

DownloadManager::~DownloadManager() = default;

std::shared_ptr<StatusStream<DownloadStatus>> DownloadManager::add(DownloadTask task)
{
    return m_processor.add(std::move(task));
}

std::function<QCoro::Task<QString>(QString)> DownloadManager::defaultResolver() const
{
    // The resolver captures a copy of the session and not `this`, so it can outlive the manager.
    const UserSession session = m_session;
    return [session](QString blobId) { return resolveDownloadUrl(session, std::move(blobId)); };
}

void DownloadManager::stop()
{
    // Qt parents replies to their manager, so this finds the transfers under way. Waiting tasks
    // stay queued.
    for (QNetworkReply *reply : m_network->findChildren<QNetworkReply *>())
        reply->abort();
}

QCoro::Task<> DownloadManager::work(std::weak_ptr<DownloadManager> weak, DownloadTask task, std::function<void(DownloadStatus)> push)
{
    push(DownloadStatus::downloading);
    bool completed = false;
    try {
        std::shared_ptr<DownloadManager> self = weak.lock();
        if (!self)
            throw TextException(QStringLiteral("The download manager is gone"));
        const UserSession session = self->m_session;
        QNetworkAccessManager *network = self->m_network;
        // The strong reference is dropped before the first wait, so a running download does not
        // keep the manager alive.
        self.reset();
        QCoro::Task<QString> resolving = task.getUrl(task.blobId);
        const QString url = co_await std::move(resolving);
        session.scope->throwIfClosed();
        const QString target = attachmentFilePath(session.userId, task.fileName);
        // The manager may have been destroyed while the address was resolved, and `network` is
        // destroyed with it.
        if (!weak.lock())
            throw TextException(QStringLiteral("The download manager is gone"));
        QCoro::Task<> fetching = getBlobToFile(network, QUrl(url), target, bytesFromBase64(task.decryptionData.aesKey),
                                               bytesFromBase64(task.decryptionData.hmacKey));
        co_await std::move(fetching);
        completed = true;
    } catch (...) {
        logger().e(QStringLiteral("Error while downloading ") + task.fileName, describeException(std::current_exception()));
    }
    // Errors were caught and logged above, so the stream ends without an exception and listeners
    // must tell failure by the last status.
    push(completed ? DownloadStatus::completed : DownloadStatus::failed);
}

} // namespace tolvic
