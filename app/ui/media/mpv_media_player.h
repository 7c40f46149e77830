#pragma once

#include "ui/media/media_player.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct mpv_handle;

namespace tolvic {

// An audio player on libmpv. Scripts, configuration files, playlists, references and side files
// that mpv would load on its own are off; "asset:///packages/tolvic_core/assets/<name>" reads
// the shipped asset <name> (only those), and any other address must be an absolute file path. Audio goes to PulseAudio or ALSA, and to no
// device when neither answers, so playback (and its timing) goes on without a sound card.
class MpvMediaPlayer final : public MediaPlayer {
    Q_OBJECT

public:
    // Where video goes: not decoded at all (voice notes, ringtones), decoded in time but shown
    // nowhere (a video without a picture), or to a render context the caller makes on the handle
    // (the video preview).
    enum class VideoOutput { none, discard, renderApi };

    explicit MpvMediaPlayer(QObject *parent = nullptr);
    explicit MpvMediaPlayer(VideoOutput output, QObject *parent = nullptr);
    ~MpvMediaPlayer() override;

    // The libmpv handle, shared with a render context that may outlive this player (it is
    // destroyed with its last holder; this player stops playback when it goes).
    std::shared_ptr<mpv_handle> handle() const { return m_handle; }
    // 0 to 100.
    void setVolume(double volume);

    QCoro::Task<> open(QString address) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> seek(std::chrono::milliseconds position) override;
    QCoro::Task<> setLooping(bool looping) override;

    bool isPlaying() const override { return m_playing; }
    bool isCompleted() const override { return m_completed; }
    std::chrono::milliseconds position() const override { return m_position; }
    std::chrono::milliseconds duration() const override { return m_duration; }

    // The start-up's check of libmpv: whether it loads, has every function the players call and
    // speaks the client interface they were built for. A child process (a copy of this one, made
    // by `start`) loads it, so the check runs beside whatever this process does meanwhile and
    // nothing of libmpv, FFmpeg and the sound libraries comes into this process: they come with
    // the first player (app/ui/media/mpv_library.h). When no child can be made, or the child
    // has not answered within the limit (a library's start-up waiting for a lock that another
    // thread of this process held when it was copied), `result` checks here, with a copy of the
    // library that it unloads again.
    class LibraryCheck {
    public:
        // What the child runs: what is wrong, or empty. Loading libmpv unless a test says otherwise.
        using ChildCheck = std::string (*)();
        static constexpr std::chrono::seconds kChildLimit{30};

        static LibraryCheck start(ChildCheck check = nullptr);
        LibraryCheck(LibraryCheck &&other) noexcept;
        LibraryCheck &operator=(LibraryCheck &&other) = delete;
        ~LibraryCheck();

        // Waits for the answer (blocks; once): the reason libmpv cannot be used, or none.
        std::optional<QString> result(std::chrono::milliseconds limit = kChildLimit);

    private:
        LibraryCheck() = default;

        int m_pid = -1;
        int m_answer = -1;
    };
    // The check above, waited for.
    static bool initializeLibrary(QString *error = nullptr);
    // The shipped asset an "asset:///" address names, as a resource path; empty when it names none.
    static QString assetResourcePath(const QString &address);
    // Whether `open` takes `address`: a shipped asset or an absolute local file path.
    static bool isOpenableAddress(const QString &address);

signals:
    // One load ended: loaded, or failed with mpv's reason.
    void loadFinished(bool loaded, QString error);

private:
    void command(const QStringList &arguments);
    void setProperty(const char *name, const char *value);
    void drainEvents();
    void updatePlaying();

    std::shared_ptr<mpv_handle> m_handle;
    bool m_paused = true;
    bool m_idle = true;
    bool m_playing = false;
    bool m_completed = false;
    std::chrono::milliseconds m_position{0};
    std::chrono::milliseconds m_duration{0};
};

} // namespace tolvic
