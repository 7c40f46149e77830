#pragma once

#include "backend/async/detached.h"
#include "ui/media/media_player.h"

#include <QPointer>
#include <QQuickFramebufferObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>

struct mpv_handle;

namespace tolvic {

class MpvMediaPlayer;

// The video of `AttachmentVideoPreview`: one libmpv player whose pictures libmpv's render API
// draws into the item (OpenGL scene graph), fitted inside and centred on black. It takes part in
// the one-player rule: registered with the playback coordinator while it exists, and each start
// of playback pauses the voice note and every other video. Without OpenGL (the software scene
// graph) the file plays with its sound but no picture.
class MpvVideoItem : public QQuickFramebufferObject, public VideoController {
    Q_OBJECT
    QML_ELEMENT
    // The local file; opened and started once the item is complete.
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)
    Q_PROPERTY(bool completed READ isCompleted NOTIFY completedChanged)
    Q_PROPERTY(bool loaded READ isLoaded NOTIFY loadedChanged)
    Q_PROPERTY(QString error READ error NOTIFY loadedChanged)
    // Milliseconds.
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY hasPictureChanged)

public:
    explicit MpvVideoItem(QQuickItem *parent = nullptr);
    ~MpvVideoItem() override;

    Renderer *createRenderer() const override;
    void componentComplete() override;

    QString source() const { return m_source; }
    void setSource(const QString &source);
    bool isPlaying() const;
    bool isCompleted() const;
    bool isLoaded() const { return m_loaded; }
    QString error() const { return m_error; }
    double position() const;
    double duration() const;
    double volume() const { return m_volume; }
    void setVolume(double volume);
    bool hasPicture() const { return m_hasPicture; }

    Q_INVOKABLE void play();
    // VideoController: the coordinator pauses this video when other media starts.
    Q_INVOKABLE void pause() override;
    Q_INVOKABLE void togglePlaying();
    Q_INVOKABLE void seek(double milliseconds);

    // Called once the render thread has tried to make libmpv's render context: `drawing` when
    // libmpv draws here from now on.
    void rendererReady(bool drawing);
    // Tells `item` (from the render thread) that rendererReady is due; it runs on the UI thread
    // unless the item is gone by then.
    static void postRendererReady(QPointer<MpvVideoItem> item, bool drawing);
    // The player's handle while libmpv is to draw here (for the render thread, while this item
    // waits for it).
    std::shared_ptr<mpv_handle> playerHandle() const;

signals:
    void sourceChanged();
    void playingChanged();
    void completedChanged();
    void loadedChanged();
    void positionChanged();
    void durationChanged();
    void volumeChanged();
    void hasPictureChanged();

private:
    struct UpdateRelay;

    bool ensurePlayer();
    void openWhenReady();
    GuardedTask openAndPlay();
    void onPlayingChanged(bool playing);

    QString m_source;
    QString m_openedSource;
    std::unique_ptr<MpvMediaPlayer> m_player;
    std::shared_ptr<UpdateRelay> m_relay;
    bool m_complete = false;
    bool m_opening = false;
    bool m_loaded = false;
    bool m_wasPlaying = false;
    bool m_hasPicture = false;
    bool m_rendererReady = false;
    bool m_drawsWithOpenGL = false;
    double m_volume = 100;
    QString m_error;
};

} // namespace tolvic
