#pragma once

#include <QByteArray>
#include <QCache>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <deque>
#include <optional>

namespace tolvic {

// Fetches map tiles for every map view of the program through httpGet: each request carries the
// tile User-Agent, follows no redirect and stops past a size cap; at most a few transfers run at
// once, the newest wish first; decoded tiles stay in a cache bounded in bytes. A tile that failed
// is not asked for again while the program runs (bounded list). Lives on the UI thread.
class MapTileLoader : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxInFlight = 6;
    static constexpr int kMaxQueued = 96;
    static constexpr qint64 kMaxTileBytes = 1024 * 1024;
    static constexpr int kMaxTileSide = 1024;
    static constexpr qint64 kCacheBytes = 48ll * 1024 * 1024;
    static constexpr int kMaxFailures = 1024;

    explicit MapTileLoader(QObject *parent = nullptr);
    ~MapTileLoader() override;

    // The loader of the UI thread.
    static MapTileLoader &instance();

    // The decoded tile when it is cached (a null image otherwise).
    QImage cached(const QUrl &url) const;
    // Asks for the tile unless it is cached, failed, already asked for or under way; `tileReady`
    // follows when it arrives.
    void request(const QUrl &url);
    bool hasFailed(const QUrl &url) const { return m_failed.contains(url.toString()); }
    // Forgets the cache, the failures and the queue (tests, the benchmark).
    void reset();
    int inFlight() const { return int(m_running.size()); }

signals:
    void tileReady(const QString &url);

private:
    void pump();
    void finished(const QString &key, std::optional<QByteArray> bytes);
    void fail(const QString &key);

    QCache<QString, QImage> m_cache;
    QSet<QString> m_running;
    std::deque<QString> m_queue; // newest at the front
    QSet<QString> m_queued;
    QSet<QString> m_failed;
    std::deque<QString> m_failedOrder;
};

} // namespace tolvic
