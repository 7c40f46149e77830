/*
 * Loads map tiles over HTTP and keeps them decoded in a cache. request queues a URL and pump moves
 * queued keys into m_running while there is room; a transfer ends in finished, which caches the
 * picture and emits tileReady or records a failure, then pumps again. m_queued mirrors m_queue,
 * and m_failed mirrors m_failedOrder, for quick lookup, so the pairs must change together.
 */
#include "ui/location/map_tile_loader.h"

#include "backend/async/detached.h"
#include "backend/http/http_transfer.h"
#include "ui/location/web_mercator.h"

#include <QBuffer>
#include <QImageReader>

#include <optional>

namespace tolvic {

namespace {

// The tile's bytes; nothing when the transfer failed, was too large or was not answered with 200.
QCoro::Task<std::optional<QByteArray>> fetchTile(QUrl url)
{
    const HttpHeaders headers{{QByteArray("User-Agent"), QByteArray(web_mercator::kTileUserAgent)}};
    try {
        QCoro::Task<HttpResponse> fetching = httpGet(url, headers, MapTileLoader::kMaxTileBytes, std::chrono::seconds(30));
        const HttpResponse response = co_await std::move(fetching);
        if (response.status == 200) {
            QByteArray body = response.body;
            co_return body;
        }
    } catch (const std::exception &) {
        // Counted as a failed tile.
    }
    co_return std::nullopt;
}

} // namespace

// The limit is in KiB, the unit finished uses for costs: a 256 by 256 tile of 4 bytes per pixel
// costs 256.
MapTileLoader::MapTileLoader(QObject *parent)
    : QObject(parent)
    , m_cache(int(kCacheBytes / 1024))
{
}

MapTileLoader::~MapTileLoader() = default;

MapTileLoader &MapTileLoader::instance()
{
    // Kept to the end of the program (requests may still finish while windows close).
    static MapTileLoader *loader = new MapTileLoader;
    return *loader;
}

// Answers a copy, as a later insert may delete the cached object; a null image means not cached.
QImage MapTileLoader::cached(const QUrl &url) const
{
    const QImage *image = m_cache.object(url.toString());
    return image ? *image : QImage();
}

// The newest wish goes first, and the least recently wanted keys drop off the back when the queue
// is full. A failed tile is not fetched again until fail forgets it or reset runs.
void MapTileLoader::request(const QUrl &url)
{
    const QString key = url.toString();
    if (!url.isValid() || m_cache.contains(key) || m_failed.contains(key))
        return;
    if (m_running.contains(key))
        return;
    if (m_queued.contains(key)) {
        // Wanted again: to the front.
        std::erase(m_queue, key);
    } else {
        m_queued.insert(key);
    }
    m_queue.push_front(key);
    while (m_queue.size() > std::size_t(kMaxQueued)) {
        m_queued.remove(m_queue.back());
        m_queue.pop_back();
    }
    pump();
}

void MapTileLoader::pump()
{
    while (m_running.size() < kMaxInFlight && !m_queue.empty()) {
        const QString key = m_queue.front();
        m_queue.pop_front();
        m_queued.remove(key);
        // Entered before the task starts, so the limit and the duplicate check in request count
        // it.
        m_running.insert(key);
        startDetached(
            this,
            [this, key]() -> GuardedTask {
                QCoro::Task<std::optional<QByteArray>> fetching = fetchTile(QUrl(key));
                std::optional<QByteArray> bytes = co_await std::move(fetching);
                finished(key, std::move(bytes));
            },
            QStringLiteral("Error while loading a map tile"));
    }
}

void MapTileLoader::finished(const QString &key, std::optional<QByteArray> bytes)
{
    m_running.remove(key);
    if (!bytes) {
        fail(key);
        pump();
        return;
    }
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    QImage image;
    // The size is checked before decoding: a small file may claim a huge picture.
    if (size.isValid() && size.width() <= kMaxTileSide && size.height() <= kMaxTileSide)
        image = reader.read();
    // Null for a refused size as well as for data that cannot be decoded.
    if (image.isNull()) {
        fail(key);
    } else {
        image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        // At least 1, so that an image under 1024 bytes still counts towards the limit.
        const int cost = int(std::max<qint64>(1, image.sizeInBytes() / 1024));
        m_cache.insert(key, new QImage(std::move(image)), cost);
        emit tileReady(key);
    }
    pump();
}

void MapTileLoader::fail(const QString &key)
{
    if (m_failed.contains(key))
        return;
    m_failed.insert(key);
    m_failedOrder.push_back(key);
    while (m_failedOrder.size() > std::size_t(kMaxFailures)) {
        m_failed.remove(m_failedOrder.front());
        m_failedOrder.pop_front();
    }
}

// m_running stays: those transfers go on, and finished removes their keys, so pump's count stays
// right.
void MapTileLoader::reset()
{
    m_cache.clear();
    m_failed.clear();
    m_failedOrder.clear();
    m_queue.clear();
    m_queued.clear();
}

} // namespace tolvic
