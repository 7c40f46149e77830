#include "ui/location/map_tile_loader.h"

#include "ui/location/web_mercator.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace tolvic {

MapTileLoader::MapTileLoader(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
    , m_cache(int(kCacheBytes / 1024))
{
}

MapTileLoader::~MapTileLoader()
{
    for (QNetworkReply *reply : m_running.keys()) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

MapTileLoader &MapTileLoader::instance()
{
    // Kept to the end of the program (requests may still finish while windows close).
    static MapTileLoader *loader = new MapTileLoader;
    return *loader;
}

QImage MapTileLoader::cached(const QUrl &url) const
{
    const QImage *image = m_cache.object(url.toString());
    return image ? *image : QImage();
}

void MapTileLoader::request(const QUrl &url)
{
    const QString key = url.toString();
    if (!url.isValid() || m_cache.contains(key) || m_failed.contains(key))
        return;
    for (const QString &running : m_running) {
        if (running == key)
            return;
    }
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
        QNetworkRequest request{QUrl(key)};
        request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(web_mercator::kTileUserAgent));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(30000);
        QNetworkReply *reply = m_network->get(request);
        m_running.insert(reply, key);
        connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
            if (received > kMaxTileBytes || total > kMaxTileBytes)
                reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
    }
}

void MapTileLoader::finished(QNetworkReply *reply)
{
    reply->deleteLater();
    const QString key = m_running.take(reply);
    if (key.isEmpty())
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        fail(key);
        pump();
        return;
    }
    QByteArray bytes = reply->readAll();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    QImage image;
    // The size is checked before decoding: a small file may claim a huge picture.
    if (size.isValid() && size.width() <= kMaxTileSide && size.height() <= kMaxTileSide)
        image = reader.read();
    if (image.isNull()) {
        fail(key);
    } else {
        image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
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

void MapTileLoader::reset()
{
    m_cache.clear();
    m_failed.clear();
    m_failedOrder.clear();
    m_queue.clear();
    m_queued.clear();
}

} // namespace tolvic
