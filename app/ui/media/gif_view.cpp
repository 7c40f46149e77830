/*
 * Fetches a GIF, decodes it with QMovie and draws the current frame as a texture. A new source
 * runs load, which takes the bytes from a shared cache or starts a transfer; play then builds the
 * movie, onFrame stores each decoded picture and asks for a repaint, and updatePaintNode uploads
 * it. m_loads numbers the loads so that a late answer can be told apart, and m_frameDirty tells
 * the paint step that the texture is behind the picture. updatePlaying pauses the movie while the
 * item cannot be seen.
 */
#include "ui/media/gif_view.h"

#include "backend/async/detached.h"
#include "backend/http/http_transfer.h"
#include "backend/service_endpoints.h"
#include "ui/components/rounded_clip_node.h"
#include "ui/components/visible_area.h"

#include <QBuffer>
#include <QCache>
#include <QMovie>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include <optional>

namespace tolvic {

namespace {

// The file's bytes; nothing when the transfer failed, was too large or was not answered with 200.
QCoro::Task<std::optional<QByteArray>> fetchGif(QUrl url)
{
    const HttpHeaders headers{{QByteArray("User-Agent"), programUserAgent().toUtf8()}};
    try {
        QCoro::Task<HttpResponse> fetching = httpGet(url, headers, GifView::kMaxBytes, std::chrono::seconds(60));
        const HttpResponse response = co_await std::move(fetching);
        if (response.status == 200) {
            QByteArray body = response.body;
            co_return body;
        }
    } catch (const std::exception &) {
        // Shown as the broken-picture box.
    }
    co_return std::nullopt;
}

// Recently fetched files by address, bounded in bytes.
QCache<QString, QByteArray> &fetched()
{
    // Entries are charged by their size in KiB, so the limit is 32 MiB; beyond it QCache drops the
    // least recently used files.
    static QCache<QString, QByteArray> cache(32 * 1024); // KiB
    return cache;
}

bool usableSource(const QUrl &url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) && !url.host().isEmpty();
}

// The image node is a child and is freed with this node. It only refers to the texture, so the
// texture is kept here for as long as it is drawn.
class GifNode : public RoundedClipNode {
public:
    QSGImageNode *image = nullptr;
    std::unique_ptr<QSGTexture> texture;
};

} // namespace

GifView::GifView(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

GifView::~GifView() = default;

void GifView::watchWindow(QQuickWindow *view)
{
    // The old window is let go first, so an item moved to another window does not follow both.
    // Without a window only the update below runs, and it reports not playing.
    QObject::disconnect(m_frameWatch);
    QObject::disconnect(m_visibilityWatch);
    if (view) {
        m_frameWatch = connect(view, &QQuickWindow::afterAnimating, this, &GifView::updatePlaying);
        m_visibilityWatch = connect(view, &QWindow::visibilityChanged, this, &GifView::updatePlaying);
    }
    updatePlaying();
}

void GifView::updatePlaying()
{
    QQuickWindow *view = window();
    const bool shown = m_movie && view && view->isVisible() && view->visibility() != QWindow::Minimized && !visibleArea(this).isEmpty();
    // A movie that is not running is left alone: only start() in play sets it going.
    if (m_movie && m_movie->state() != QMovie::NotRunning)
        m_movie->setPaused(!shown);
    // This runs for every frame of the window, so the signal goes out only on a real change.
    if (shown == m_playing)
        return;
    m_playing = shown;
    emit playingChanged();
}

void GifView::clearCache()
{
    fetched().clear();
}

void GifView::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    load();
}

void GifView::setFillMode(int mode)
{
    if (mode == m_fillMode || (mode != Cover && mode != Contain))
        return;
    m_fillMode = mode;
    emit fillModeChanged();
    update();
}

void GifView::setRadius(double radius)
{
    if (radius == m_radius)
        return;
    m_radius = radius;
    emit radiusChanged();
    update();
}

void GifView::setStatus(Status status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void GifView::stopMovie()
{
    if (m_movie) {
        m_movie->disconnect(this);
        m_movie->stop();
    }
    // The movie reads from the buffer and the buffer from m_bytes, so they are released in that
    // order.
    m_movie.reset();
    m_buffer.reset();
    m_bytes.clear();
    m_frame = QImage();
    m_frameDirty = true;
    m_currentFrame = -1;
    m_frameCount = 0;
    m_frameChanges = 0;
    updatePlaying();
}

void GifView::load()
{
    // A transfer still under way is for an earlier source: its answer is dropped.
    const std::uint64_t ticket = ++m_loads;
    stopMovie();
    update();
    if (m_source.isEmpty()) {
        setStatus(Null);
        emit frameChanged();
        return;
    }
    if (!usableSource(m_source)) {
        setStatus(Error);
        return;
    }
    // A cached file plays at once, without passing through Loading.
    if (const QByteArray *bytes = fetched().object(m_source.toString())) {
        play(*bytes);
        return;
    }
    setStatus(Loading);
    startDetached(
        this,
        [this, ticket, url = m_source]() -> GuardedTask {
            QCoro::Task<std::optional<QByteArray>> fetching = fetchGif(url);
            std::optional<QByteArray> bytes = co_await std::move(fetching);
            // If source A took ticket 1 and B then took 2, A's answer finds m_loads at 2 and is
            // dropped without being cached. Clearing the source raises the counter as well.
            if (ticket != m_loads)
                co_return;
            if (!bytes) {
                setStatus(Error);
                co_return;
            }
            // The cache owns the copy. Its cost is rounded down to whole KiB but is at least 1:
            // 500 bytes cost 1, 2,500,000 bytes cost 2441. The insert comes before play, which
            // takes the bytes away.
            fetched().insert(url.toString(), new QByteArray(*bytes), int(std::max<qint64>(1, bytes->size() / 1024)));
            play(std::move(*bytes));
        },
        QStringLiteral("Error while loading a GIF"));
}

void GifView::play(QByteArray bytes)
{
    // The buffer points at the member, not at a copy, so m_bytes must stay unchanged while the
    // movie lives.
    m_bytes = std::move(bytes);
    m_buffer = std::make_unique<QBuffer>(&m_bytes);
    m_buffer->open(QIODevice::ReadOnly);
    m_movie = std::make_unique<QMovie>(m_buffer.get(), QByteArray("gif"));
    m_movie->setCacheMode(QMovie::CacheNone);
    if (!m_movie->isValid()) {
        stopMovie();
        setStatus(Error);
        return;
    }
    // The picture's size is read from the header before any frame is decoded.
    const QRect frame = m_movie->frameRect();
    if (frame.width() > kMaxSide || frame.height() > kMaxSide) {
        stopMovie();
        setStatus(Error);
        return;
    }
    connect(m_movie.get(), &QMovie::frameChanged, this, &GifView::onFrame);
    connect(m_movie.get(), &QMovie::error, this, [this] {
        if (m_frame.isNull()) {
            stopMovie();
            setStatus(Error);
        }
    });
    // QMovie answers 0 when the format cannot tell its frame count. The count is set before
    // start(), which can deliver the first frame at once and so emit statusChanged, the signal
    // that announces frameCount too.
    m_frameCount = std::max(1, m_movie->frameCount());
    m_movie->start();
    if (m_movie && !m_frame.isNull())
        setStatus(Ready);
    // A GIF that starts out of view is paused here, after its first frame, so it has a picture to
    // show when it scrolls in.
    updatePlaying();
}

void GifView::onFrame()
{
    if (!m_movie)
        return;
    const QImage image = m_movie->currentImage();
    // The header was checked in play; this checks the size of the picture actually decoded. A
    // refused frame leaves the previous one in place.
    if (image.isNull() || image.width() > kMaxSide || image.height() > kMaxSide)
        return;
    m_frame = image;
    m_frameDirty = true;
    m_currentFrame = m_movie->currentFrameNumber();
    ++m_frameChanges;
    // The first frame makes the file ready and does not count as a change: the counter goes back
    // to 0, and the second frame makes it 1.
    if (m_status != Ready) {
        m_frameChanges = 0;
        setStatus(Ready);
    }
    emit frameChanged();
    update();
}

void GifView::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // A GIF nobody sees does not use the processor, nor has the window draw.
    if (change == ItemSceneChange)
        watchWindow(value.window);
    else if (change == ItemVisibleHasChanged)
        updatePlaying();
}

// Called while the GUI thread is held, so the item's members can be read without a lock. With
// nothing to draw, the old node is deleted here and null tells the scene graph that it is gone.
QSGNode *GifView::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<GifNode *>(old);
    QQuickWindow *view = window();
    if (m_frame.isNull() || !view || width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (!node) {
        std::unique_ptr<QSGTexture> texture(view->createTextureFromImage(m_frame));
        if (!texture)
            return nullptr;
        node = new GifNode;
        node->image = view->createImageNode();
        node->image->setFlag(QSGNode::OwnedByParent);
        node->image->setFiltering(QSGTexture::Linear);
        node->image->setTexture(texture.get());
        node->texture = std::move(texture);
        // The texture just made holds the current frame, so the upload further down is skipped.
        m_frameDirty = false;
        node->appendChildNode(node->image);
    }
    const QRectF bounds(0, 0, width(), height());
    if (m_frameDirty) {
        std::unique_ptr<QSGTexture> texture(view->createTextureFromImage(m_frame));
        if (!texture)
            return node;
        // The image node gets the new texture before the assignment below frees the old one. If no
        // texture could be made, the old picture stays and the frame remains marked for the next
        // try.
        node->image->setTexture(texture.get());
        node->texture = std::move(texture);
        m_frameDirty = false;
    }
    const QSizeF picture = m_frame.size();
    QRectF target = bounds;
    QRectF source(QPointF(0, 0), picture);
    if (m_fillMode == Cover) {
        // Crop the picture to the item's shape.
        const double scale = std::max(bounds.width() / picture.width(), bounds.height() / picture.height());
        // An item of 200x100 and a picture of 100x100 give scale 2, so a part of 100x50 is used,
        // starting at y = 25.
        const QSizeF used(bounds.width() / scale, bounds.height() / scale);
        source = QRectF(QPointF((picture.width() - used.width()) / 2, (picture.height() - used.height()) / 2), used);
    } else {
        const double scale = std::min(bounds.width() / picture.width(), bounds.height() / picture.height());
        // With the same sizes the scale is 1 here: the whole picture is shown at 100x100, starting
        // at x = 50.
        const QSizeF shown(picture.width() * scale, picture.height() * scale);
        target = QRectF(QPointF((bounds.width() - shown.width()) / 2, (bounds.height() - shown.height()) / 2), shown);
    }
    // The clip follows the picture (the whole item under `Cover`).
    node->setShape(target, m_radius);
    node->image->setRect(target);
    node->image->setSourceRect(source);
    return node;
}

} // namespace tolvic
