/*
 * Serves pictures by blob id from disk and downloads them when the disk copy is missing or belongs
 * to another blob. A request passes through fetch, which refuses ids unfit for a file name and
 * joins requests for the same picture into one flight; fetchOnce then compares the metadata box
 * with the wanted blob and reads the file or calls download. A failed save is only logged, while a
 * failed download reaches the requests that share the flight. initialize must run before the first
 * fetch, because it opens the metadata box.
 */
#include "backend/cache/profile_picture_cache.h"

#include "backend/app_config.h"
#include "backend/box/box.h"
#include "backend/box/box_store.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/server_address.h"
#include "backend/http/http_transfer.h"
#include "backend/logger.h"
#include "backend/platform/private_files.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/utils/safe_names.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

namespace tolvic {

// Shared by the request that downloads and those that wait for it. Either bytes or error is filled
// before done is set, and a waiter reads them after it is resumed.
struct ProfilePictureCache::InFlight {
    bool done = false;
    QByteArray bytes;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
};

namespace {

const QString kMetadataBox = QStringLiteral("image_cache_metadata");
const QString kUserKind = QStringLiteral("profile_picture");
const QString kConversationKind = QStringLiteral("conversation_logo");

class ImageCacheException : public TextException {
public:
    using TextException::TextException;
};

// Ids become file names: only plain ids are accepted.
bool isSafeId(const QString &id)
{
    return isPlainId(id);
}

struct InFlightAwaiter {
    explicit InFlightAwaiter(std::shared_ptr<ProfilePictureCache::InFlight> f)
        : flight(std::move(f))
    {
    }
    std::shared_ptr<ProfilePictureCache::InFlight> flight;
    bool await_ready() const noexcept { return flight->done; }
    void await_suspend(std::coroutine_handle<> handle) { flight->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

// Queues the resumption on the application's event loop, so a waiter's code does not run inside
// the loop in fetch that wakes it.
void resumeLater(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

std::shared_ptr<GraphQLClient> registeredClient()
{
    return ServiceRegistry::instance().tryFind<GraphQLClient>();
}

} // namespace

ProfilePictureCache::ProfilePictureCache(BoxStore &store, QString cacheDirectory, ClientResolver resolver)
    : m_store(store)
    , m_cacheDir(std::move(cacheDirectory))
    , m_resolver(resolver ? std::move(resolver) : ClientResolver(&registeredClient))
{
}

ProfilePictureCache &ProfilePictureCache::instance()
{
    static ProfilePictureCache cache(BoxStore::instance(), BoxStore::instance().homeDirectory() + QLatin1Char('/')
                                                               + appConfig().environment.name + QStringLiteral("/cache/images"));
    return cache;
}

QCoro::Task<> ProfilePictureCache::initialize()
{
    m_metadataBox = m_store.openBox(kMetadataBox);
    // Every directory of the cache below the application-support directory is the owner's alone.
    if (!PrivateFiles::ensureDirectoryTree(m_store.homeDirectory(), m_cacheDir))
        throw ImageCacheException(QStringLiteral("Cannot create the image cache directory"));
    co_return;
}

QCoro::Task<QByteArray> ProfilePictureCache::fetchUserProfilePicture(QString userId, QString blobId)
{
    return fetch(kUserKind, std::move(userId), std::move(blobId));
}

QCoro::Task<QByteArray> ProfilePictureCache::fetchConversationImage(QString conversationId, QString blobId)
{
    return fetch(kConversationKind, std::move(conversationId), std::move(blobId));
}

QString ProfilePictureCache::filePath(const QString &kind, const QString &id, const QString &blobId) const
{
    return m_cacheDir + QLatin1Char('/') + kind + QLatin1Char('_') + id + QLatin1Char('_') + blobId;
}

// The first request for a picture runs fetchOnce; others with the same kind, id and blob wait on
// its flight and get the same bytes or the same exception. Parameters are taken by value because
// the coroutine may go on after the caller's arguments are gone.
QCoro::Task<QByteArray> ProfilePictureCache::fetch(QString kind, QString id, QString blobId)
{
    if (!isSafeId(id) || !isSafeId(blobId))
        throw ImageCacheException(QStringLiteral("Refused a picture id that is not a plain id"));
    const QString flightKey = kind + QLatin1Char('_') + id + QLatin1Char('_') + blobId;
    if (auto found = m_inFlight.find(flightKey); found != m_inFlight.end()) {
        auto flight = found->second;
        InFlightAwaiter wait(flight);
        co_await wait;
        if (flight->error)
            std::rethrow_exception(flight->error);
        QByteArray shared = flight->bytes;
        co_return shared;
    }

    auto flight = std::make_shared<InFlight>();
    m_inFlight[flightKey] = flight;
    // The error is kept rather than thrown at once, so that the flight is removed and the waiters
    // are woken on failure as well.
    try {
        flight->bytes = co_await fetchOnce(kind, id, blobId);
    } catch (...) {
        flight->error = std::current_exception();
    }
    flight->done = true;
    // Removed before the waiters run: a later request starts a flight of its own, so a failed
    // download can be tried again.
    m_inFlight.erase(flightKey);
    for (auto handle : flight->waiters)
        resumeLater(handle);
    flight->waiters.clear();
    if (flight->error)
        std::rethrow_exception(flight->error);
    QByteArray bytes = flight->bytes;
    co_return bytes;
}

QCoro::Task<QByteArray> ProfilePictureCache::fetchOnce(QString kind, QString id, QString blobId)
{
    if (!m_metadataBox)
        throw ImageCacheException(QStringLiteral("The image cache is not initialised"));
    // The box key has no blob id, so one entry per user or conversation names its current picture.
    // With b1 stored and b2 asked for, b2 is downloaded, the entry becomes b2 and the file ending
    // in _b1 is deleted.
    const QString key = kind + QLatin1Char('_') + id;
    const QString path = filePath(kind, id, blobId);
    const std::optional<QString> stored = m_metadataBox->get(key) ? m_metadataBox->get(key)->toText() : std::nullopt;

    // An entry whose file is missing or cannot be opened falls through to the download.
    if (stored == blobId) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray bytes = file.readAll();
            co_return bytes;
        }
        if (file.exists())
            logger().w(QStringLiteral("Failed to load from cache: ") + file.errorString());
    }

    const QByteArray bytes = co_await download(blobId);
    // Written next to its final name and renamed into place, so no half picture is ever read.
    QSaveFile file(path);
    // commit() does the rename, so a failure in one of the three steps leaves no partial file
    // under the final name. The bytes are returned all the same.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        logger().w(QStringLiteral("Failed to save to cache: ") + file.errorString());
    else
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_metadataBox->put(key, BoxValue::fromText(blobId));
    // The old picture goes only once the new one is in place.
    if (stored && *stored != blobId && isSafeId(*stored)) {
        const QString oldPath = filePath(kind, id, *stored);
        if (QFile::exists(oldPath) && !QFile::remove(oldPath))
            logger().w(QStringLiteral("Failed to delete old cache: ") + oldPath);
    }
    co_return bytes;
}

// Asks the server for the blob's address, then loads it over HTTP. Whatever fails inside is logged
// and leaves as an ImageCacheException that carries the cause's text. The resolver is asked on
// each call, so a client registered later is found.
QCoro::Task<QByteArray> ProfilePictureCache::download(QString blobId)
{
    try {
        std::shared_ptr<GraphQLClient> client = m_resolver();
        if (!client)
            throw ImageCacheException(QStringLiteral("No signed-in client to download with"));
        Variables$Mutation$PublicBlobDownloadUrlMutation variables(blobId);
        Options$Mutation$PublicBlobDownloadUrlMutation options(std::move(variables));
        QueryResult<Mutation$PublicBlobDownloadUrlMutation> result =
            co_await mutate$PublicBlobDownloadUrlMutation(client, std::move(options));
        const auto data = dataOrThrow(std::move(result));
        if (!data)
            throw ImageCacheException(QStringLiteral("Failed to get download URL for blob ") + blobId);
        const QUrl url(data->publicBlobDownloadUrl().url());
        // The address comes from the server's reply, so it is checked before a request goes out to
        // it.
        if (!isAllowedServerAddress(url))
            throw ImageCacheException(QStringLiteral("Refused a download address that is not https or loopback"));
        const HttpResponse response = co_await httpGet(url);
        if (response.status != 200)
            throw ImageCacheException(QStringLiteral("Failed to download image: HTTP %1").arg(response.status));
        QByteArray body = response.body;
        co_return body;
    } catch (...) {
        const QString error = describeException(std::current_exception());
        logger().e(QStringLiteral("Failed to download image for blob %1: %2").arg(blobId, error));
        throw ImageCacheException(QStringLiteral("Failed to download image: ") + error);
    }
}

} // namespace tolvic
