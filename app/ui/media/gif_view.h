#pragma once

#include <QByteArray>
#include <QImage>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>

class QBuffer;
class QMovie;

namespace tolvic {

// An animated GIF from an http(s) address, drawn in the scene graph and clipped to a rounded
// rectangle: `Cover` fills the item (cropped), `Contain` fits inside it. The file is fetched with
// the program's User-Agent, at most kMaxBytes, no redirect followed; its frames may be at most
// kMaxSide pixels on a side. Recently fetched files are kept for the next view of the same GIF.
class GifView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(int fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(int status READ status NOTIFY statusChanged)
    // The frame shown (from 0) and how many frames the file has; `frameChanges` counts the frames
    // shown since the file was ready.
    Q_PROPERTY(int currentFrame READ currentFrame NOTIFY frameChanged)
    Q_PROPERTY(int frameCount READ frameCount NOTIFY statusChanged)
    Q_PROPERTY(int frameChanges READ frameChanges NOTIFY frameChanged)
    // Whether the frames move on: only while some of the GIF is on screen in a window that shows.
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)

public:
    enum FillMode { Cover = 0, Contain = 1 };
    Q_ENUM(FillMode)
    enum Status { Null = 0, Loading = 1, Ready = 2, Error = 3 };
    Q_ENUM(Status)

    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
    static constexpr int kMaxSide = 2048;

    explicit GifView(QQuickItem *parent = nullptr);
    ~GifView() override;

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    int fillMode() const { return m_fillMode; }
    void setFillMode(int mode);
    double radius() const { return m_radius; }
    void setRadius(double radius);
    int status() const { return m_status; }
    int currentFrame() const { return m_currentFrame; }
    int frameCount() const { return m_frameCount; }
    int frameChanges() const { return m_frameChanges; }
    bool playing() const { return m_playing; }

    // Forgets the fetched files (tests).
    static void clearCache();

signals:
    void sourceChanged();
    void fillModeChanged();
    void radiusChanged();
    void statusChanged();
    void frameChanged();
    void playingChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void load();
    void play(QByteArray bytes);
    void stopMovie();
    void setStatus(Status status);
    void onFrame();
    // Plays while something of the GIF can be seen, pauses otherwise (checked at every frame the
    // window draws: what moves it into view or out of it makes the window draw).
    void updatePlaying();
    void watchWindow(QQuickWindow *window);

    QUrl m_source;
    int m_fillMode = Cover;
    double m_radius = 0;
    Status m_status = Null;
    // Counts the loads, so that only the newest one's answer is used.
    std::uint64_t m_loads = 0;
    std::unique_ptr<QMovie> m_movie;
    std::unique_ptr<QBuffer> m_buffer;
    QByteArray m_bytes;
    QImage m_frame;
    bool m_frameDirty = false;
    int m_currentFrame = -1;
    int m_frameCount = 0;
    int m_frameChanges = 0;
    bool m_playing = false;
    QMetaObject::Connection m_frameWatch;
    QMetaObject::Connection m_visibilityWatch;
};

} // namespace tolvic
