/*
 * Plays one local video in a Qt Quick item, split between the item on the UI thread and its
 * renderer on the render thread. openWhenReady is the gate: it needs a completed item, a source, a
 * window and a player and, with OpenGL, a renderer that has tried to make libmpv's render context.
 * Whatever brings one of these about calls it again. The player's handle reaches the renderer in
 * synchronize(), the renderer's answer returns through postRendererReady, and new frames are
 * announced through UpdateRelay. Playback commands run as detached tasks tied to the item.
 */
#include "ui/media/attachment_video_preview.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "ui/media/media_playback_coordinator.h"
#include "ui/media/mpv_media_player.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <mutex>

namespace tolvic {

// Carries libmpv's "a new frame is there" from its threads to the item, while the item lives.
struct MpvVideoItem::UpdateRelay {
    // Guards `item`. The destructor clears the pointer under the same lock, so the item cannot go
    // away between the check and the posting in onUpdate.
    std::mutex mutex;
    MpvVideoItem *item = nullptr;

    static void onUpdate(void *context)
    {
        // The raw pointer stays valid because MpvRenderer shares ownership of the relay until its
        // render context is freed.
        auto *relay = static_cast<UpdateRelay *>(context);
        const std::lock_guard lock(relay->mutex);
        // Queued, because update() belongs to the item's thread and libmpv does not allow its API
        // to be called from within this callback.
        if (relay->item)
            QMetaObject::invokeMethod(relay->item, &QQuickItem::update, Qt::QueuedConnection);
    }
};

namespace {

// Lets libmpv find OpenGL functions by name. It depends on a context being current on the calling
// thread and answers null otherwise.
void *procAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void *>(context->getProcAddress(name)) : nullptr;
}

// Lives on the render thread; holds the player's handle until its render context is freed. The
// item may make its player after its first frame (when its file is set later): until the handle
// is there the picture is black, and libmpv's render context is made once it is.
class MpvRenderer final : public QQuickFramebufferObject::Renderer {
public:
    // The relay comes twice: as a shared pointer without its type, which only keeps it alive, and
    // as the raw address that onUpdate casts back. UpdateRelay is private to the item, so this
    // class cannot name it.
    MpvRenderer(std::shared_ptr<void> relay, void (*onUpdate)(void *), void *relayContext, QPointer<MpvVideoItem> item)
        : m_relay(std::move(relay))
        , m_onUpdate(onUpdate)
        , m_relayContext(relayContext)
        , m_item(std::move(item))
    {
    }

    ~MpvRenderer() override
    {
        // Freed in the destructor's body, before the members go: libmpv needs the player's handle
        // to outlive the render context, and its callback may use the relay until then.
        if (m_context)
            mpv_render_context_free(m_context);
    }

    // The item's thread waits meanwhile.
    void synchronize(QQuickFramebufferObject *item) override
    {
        // Asked again at each synchronisation until the item has a player, then kept. Reading the
        // item's members is possible here because its thread is held.
        if (!m_handle)
            m_handle = static_cast<MpvVideoItem *>(item)->playerHandle();
    }

    QOpenGLFramebufferObject *createFramebufferObject(const QSize &size) override { return new QOpenGLFramebufferObject(size); }

    void render() override
    {
        // m_failed keeps a failed set-up from being tried and logged again at each frame.
        if (!m_context && m_handle && !m_failed)
            createContext();
        if (!m_context) {
            QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
            gl->glClearColor(0, 0, 0, 1);
            gl->glClear(GL_COLOR_BUFFER_BIT);
            return;
        }
        QOpenGLFramebufferObject *target = framebufferObject();
        // The last 0 leaves the framebuffer's internal format unspecified.
        mpv_opengl_fbo fbo{static_cast<int>(target->handle()), target->width(), target->height(), 0};
        int flipY = 0;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &fbo}, {MPV_RENDER_PARAM_FLIP_Y, &flipY}, {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(m_context, params);
        // libmpv leaves its own OpenGL state behind.
        QQuickOpenGLUtils::resetOpenGLState();
    }

private:
    // Called from render(), where the OpenGL context that libmpv needs is current. Success and
    // failure are both reported to the item: without an answer openWhenReady would go on waiting
    // and the file would not open, not even for its sound.
    void createContext()
    {
        mpv_opengl_init_params gl{procAddress, nullptr};
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
                                     {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        if (mpv_render_context_create(&m_context, m_handle.get(), params) < 0) {
            // Null sends render() down its black path and leaves the destructor nothing to free.
            m_context = nullptr;
            m_failed = true;
            logger().e(QStringLiteral("Error while starting the video output"), QStringLiteral("libmpv has no OpenGL render context"));
        } else {
            // From here on each new frame leads through the relay to update() on the item, which
            // brings about the next render().
            mpv_render_context_set_update_callback(m_context, m_onUpdate, m_relayContext);
            // Its set-up may leave libmpv's OpenGL state behind too.
            QQuickOpenGLUtils::resetOpenGLState();
        }
        // The item opens its file now (without a picture when this failed).
        MpvVideoItem::postRendererReady(m_item, m_context != nullptr);
    }

    // Shared with the player, so the handle outlasts the item's own player if the item is
    // destroyed first.
    std::shared_ptr<mpv_handle> m_handle;
    std::shared_ptr<void> m_relay;
    void (*m_onUpdate)(void *);
    void *m_relayContext;
    QPointer<MpvVideoItem> m_item;
    mpv_render_context *m_context = nullptr;
    bool m_failed = false;
};

} // namespace

MpvVideoItem::MpvVideoItem(QQuickItem *parent)
    : QQuickFramebufferObject(parent)
    , m_relay(std::make_shared<UpdateRelay>())
{
    m_relay->item = this;
}

MpvVideoItem::~MpvVideoItem()
{
    // The order matters: first the coordinator lets go of the item, so it no longer pauses it;
    // then the relay is cut off, so frames still arriving post nothing; the player goes last.
    MediaPlaybackCoordinator::unregisterVideoController(this);
    {
        const std::lock_guard lock(m_relay->mutex);
        m_relay->item = nullptr;
    }
    m_player.reset();
}

QQuickFramebufferObject::Renderer *MpvVideoItem::createRenderer() const
{
    // Qt Quick takes a renderer for granted: one is made even before the player.
    auto *self = const_cast<MpvVideoItem *>(this);
    // createRenderer is const in Qt, while the QPointer later has to call the non-const
    // rendererReady, hence the cast.
    return new MpvRenderer(m_relay, &UpdateRelay::onUpdate, m_relay.get(), QPointer<MpvVideoItem>(self));
}

void MpvVideoItem::postRendererReady(QPointer<MpvVideoItem> item, bool drawing)
{
    // Runs on the render thread while the UI thread may be destroying the item: the item is only
    // looked at on the UI thread, through the application object that outlives it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [item = std::move(item), drawing] {
            // The item is destroyed on this same thread, so it cannot vanish between the check and
            // the call.
            if (item)
                item->rendererReady(drawing);
        },
        Qt::QueuedConnection);
}

std::shared_ptr<mpv_handle> MpvVideoItem::playerHandle() const
{
    // Null without a player and for a player that discards its pictures; the renderer then makes
    // no render context.
    return m_player && m_drawsWithOpenGL ? m_player->handle() : nullptr;
}

void MpvVideoItem::componentComplete()
{
    QQuickFramebufferObject::componentComplete();
    m_complete = true;
    MediaPlaybackCoordinator::registerVideoController(this);
    // An item may be completed before it is in a window. ensurePlayer fails until then, and this
    // connection tries again.
    connect(this, &QQuickItem::windowChanged, this, [this] { openWhenReady(); });
    openWhenReady();
}

bool MpvVideoItem::ensurePlayer()
{
    // The choice between drawing and discarding is made once, with the player, from the window
    // shown in at that moment.
    if (m_player)
        return true;
    QQuickWindow *shownIn = window();
    if (!shownIn)
        return false;
    // With OpenGL libmpv draws here; otherwise the video runs in time without a picture.
    m_drawsWithOpenGL = shownIn->rendererInterface() && shownIn->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL;
    try {
        m_player = std::make_unique<MpvMediaPlayer>(m_drawsWithOpenGL ? MpvMediaPlayer::VideoOutput::renderApi
                                                                      : MpvMediaPlayer::VideoOutput::discard);
    } catch (...) {
        // m_player stays null, so the next openWhenReady tries again. loadedChanged is also the
        // notifier of `error`.
        m_error = QStringLiteral("Unable to play the video.");
        logger().e(QStringLiteral("Error while starting the video player"), describeException(std::current_exception()));
        emit loadedChanged();
        return false;
    }
    // A volume set before the player existed was only stored, so it is handed over now.
    m_player->setVolume(m_volume);
    connect(m_player.get(), &MediaPlayer::playingChanged, this, &MpvVideoItem::onPlayingChanged);
    connect(m_player.get(), &MediaPlayer::completedChanged, this, &MpvVideoItem::completedChanged);
    connect(m_player.get(), &MediaPlayer::positionChanged, this, &MpvVideoItem::positionChanged);
    connect(m_player.get(), &MediaPlayer::durationChanged, this, &MpvVideoItem::durationChanged);
    return true;
}

void MpvVideoItem::setSource(const QString &source)
{
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    // Before completion the source is just kept; componentComplete opens it.
    if (m_complete)
        openWhenReady();
}

void MpvVideoItem::openWhenReady()
{
    // ensurePlayer comes last because it creates the player: an item without a source does not get
    // one.
    if (!m_complete || m_source.isEmpty() || !ensurePlayer())
        return;
    // With OpenGL the file opens once libmpv can draw here (a video opened before has no picture).
    if (m_drawsWithOpenGL && !m_rendererReady) {
        // Asks for a frame. In it synchronize() fetches the handle and render() makes the context,
        // after which rendererReady leads back here.
        update();
        return;
    }
    // Several events end up here. A change of window, for example, must not start the same file
    // over.
    if (m_source == m_openedSource)
        return;
    m_openedSource = m_source;
    startDetached(
        this, [this]() { return openAndPlay(); }, QStringLiteral("Error while playing video"));
}

void MpvVideoItem::rendererReady(bool drawing)
{
    // A renderer made later reports again; the first answer stands.
    if (m_rendererReady)
        return;
    m_rendererReady = true;
    if (drawing) {
        m_hasPicture = true;
        emit hasPictureChanged();
    }
    // Called for a failed set-up too: the file then plays without a picture.
    openWhenReady();
}

GuardedTask MpvVideoItem::openAndPlay()
{
    MpvMediaPlayer *player = m_player.get();
    const QString source = m_source;
    // Until the open has finished, play() and seek() do nothing.
    m_loaded = false;
    m_error.clear();
    try {
        QCoro::Task<> opening = player->open(source);
        co_await std::move(opening);
    } catch (const OwnerGoneException &) {
        // The item no longer exists, so the handler below, which writes its members, must not run.
        throw;
    } catch (...) {
        logger().e(QStringLiteral("Error while loading video file"), describeException(std::current_exception()));
        m_error = QStringLiteral("Unable to play the video.");
        emit loadedChanged();
        co_return;
    }
    // The source may change during the await. If B is set while A opens, A's task stops here and
    // B's own task reports the loading and starts playback.
    if (m_source != source)
        co_return;
    m_loaded = true;
    emit loadedChanged();
    play();
}

bool MpvVideoItem::isPlaying() const
{
    return m_player && m_player->isPlaying();
}

bool MpvVideoItem::isCompleted() const
{
    return m_player && m_player->isCompleted();
}

double MpvVideoItem::position() const
{
    return m_player ? double(m_player->position().count()) : 0;
}

double MpvVideoItem::duration() const
{
    return m_player ? double(m_player->duration().count()) : 0;
}

void MpvVideoItem::setVolume(double volume)
{
    // Clamped before the comparison, so 150 at volume 100 counts as no change and emits nothing.
    volume = std::clamp(volume, 0.0, 100.0);
    if (volume == m_volume)
        return;
    m_volume = volume;
    if (m_player)
        m_player->setVolume(volume);
    emit volumeChanged();
}

void MpvVideoItem::onPlayingChanged(bool playing)
{
    // Each start of playback pauses the voice note and the other videos.
    if (playing && !m_wasPlaying)
        MediaPlaybackCoordinator::notifyVideoPlaying(this);
    // Tells a start from a repeated `true`, which must not pause the other media again.
    m_wasPlaying = playing;
    emit playingChanged();
}

void MpvVideoItem::play()
{
    if (!m_player || !m_loaded)
        return;
    MpvMediaPlayer *player = m_player.get();
    // A finished video starts again from 0, a paused one goes on where it stopped. The seek is
    // awaited before play, so playback does not begin at the end.
    const bool rewind = player->isCompleted();
    startDetached(
        this,
        [player, rewind]() -> GuardedTask {
            if (rewind) {
                QCoro::Task<> seeking = player->seek(std::chrono::milliseconds(0));
                co_await std::move(seeking);
            }
            QCoro::Task<> playing = player->play();
            co_await std::move(playing);
        },
        QStringLiteral("Error while playing video"));
}

void MpvVideoItem::pause()
{
    // Needs no loaded file, unlike play(): the coordinator may pause at any time after
    // registration.
    if (!m_player)
        return;
    MpvMediaPlayer *player = m_player.get();
    startDetached(
        this,
        [player]() -> GuardedTask {
            QCoro::Task<> pausing = player->pause();
            co_await std::move(pausing);
        },
        QStringLiteral("Error while pausing video"));
}

void MpvVideoItem::togglePlaying()
{
    if (isPlaying())
        pause();
    else
        play();
}

void MpvVideoItem::seek(double milliseconds)
{
    if (!m_player || !m_loaded)
        return;
    MpvMediaPlayer *player = m_player.get();
    // Negative values become 0 and fractions are dropped: 1500.7 gives 1500. The end is not
    // limited here.
    const auto position = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, milliseconds)));
    startDetached(
        this,
        [player, position]() -> GuardedTask {
            QCoro::Task<> seeking = player->seek(position);
            co_await std::move(seeking);
        },
        QStringLiteral("Error while seeking video"));
}

} // namespace tolvic
