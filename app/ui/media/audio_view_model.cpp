/*
 * Keeps the state of one audio row, while the playing is done by one player shared through
 * MediaPlaybackCoordinator. start() reads the file's own length, takes a snapshot of the player
 * and then follows its events, each of which copies m_state, changes one field and goes through
 * setState. The row mirrors the player only while the current source equals its path; otherwise it
 * shows position 0 and the fallback length. toggle() and seek() send commands to the coordinator,
 * and closing stops the audio if it is this row's.
 */
#include "ui/media/audio_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/native/media_duration.h"
#include "backend/service_registry.h"
#include "ui/media/media_playback_coordinator.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvic {

namespace {

// Gives the length to show before the player knows it. Negative lengths and exceptions both become
// 0, so an unreadable file does not keep the row from starting.
std::chrono::milliseconds readFallbackDuration(const QString &path)
{
    try {
        const std::shared_ptr<AudioViewModel::DurationReader> reader =
            ServiceRegistry::instance().tryFind<AudioViewModel::DurationReader>();
        // A registered DurationReader takes precedence; one that holds no function counts as
        // absent.
        const std::chrono::milliseconds duration = reader && *reader ? (*reader)(path) : getMediaDuration(path);
        return duration > std::chrono::milliseconds(0) ? duration : std::chrono::milliseconds(0);
    } catch (...) {
        logger().e(QStringLiteral("Error while loading audio duration"), describeException(std::current_exception()));
    }
    return std::chrono::milliseconds(0);
}

int clampToInt(long long value)
{
    // Slider values are ints. The largest one, 2147483647 ms, is nearly 25 days.
    return static_cast<int>(std::clamp<long long>(value, 0, std::numeric_limits<int>::max()));
}

} // namespace

AudioViewModel::AudioViewModel(QObject *parent)
    : ViewModel(parent)
{
}

AudioViewModel::~AudioViewModel()
{
    // Closed from here, while the path and the connections that onClose uses still exist.
    close();
}

void AudioViewModel::setPath(const QString &path)
{
    // The path is fixed once started, because the fallback length and the current state were
    // worked out from it.
    if (m_started || path == m_path)
        return;
    m_path = path;
    emit pathChanged();
}

void AudioViewModel::componentComplete()
{
    start();
}

AudioViewState AudioViewModel::followingPlayer(AudioViewState base) const
{
    // A row without a path is not current, even when the coordinator's source is empty as well.
    base.isCurrent = !m_path.isEmpty() && MediaPlaybackCoordinator::currentAudioSource() == m_path;
    if (base.isCurrent) {
        base.isPlaying = MediaPlaybackCoordinator::isAudioPlaying();
        base.isCompleted = MediaPlaybackCoordinator::isAudioCompleted();
        base.position = MediaPlaybackCoordinator::audioPosition();
        base.duration = MediaPlaybackCoordinator::audioDuration();
    } else {
        // Values left from an earlier playback would otherwise stay on show. fallbackDuration is
        // kept in both branches.
        base.isPlaying = false;
        base.isCompleted = false;
        base.position = std::chrono::milliseconds(0);
        base.duration = std::chrono::milliseconds(0);
    }
    return base;
}

void AudioViewModel::start()
{
    if (m_started || isClosed())
        return;
    m_started = true;
    AudioViewState initial = m_state;
    if (!m_path.isEmpty())
        initial.fallbackDuration = readFallbackDuration(m_path);
    // Events bring only changes, so a row made while its file is already playing needs this
    // snapshot.
    setState(followingPlayer(initial));

    MediaPlaybackEvents *events = MediaPlaybackCoordinator::events();
    // Not tied to isCurrent like the others, since this event is what decides it.
    m_sourceConnection = connect(events, &MediaPlaybackEvents::currentAudioSourceChanged, this, [this] { onCurrentSourceChanged(); });
    // Events of the player count only while this row's file is the current one.
    m_streams << connect(events, &MediaPlaybackEvents::audioPlayingChanged, this, [this](bool playing) {
        if (m_state.isCurrent) {
            AudioViewState next = m_state;
            next.isPlaying = playing;
            setState(next);
        }
    });
    m_streams << connect(events, &MediaPlaybackEvents::audioCompletedChanged, this, [this](bool completed) {
        if (m_state.isCurrent) {
            AudioViewState next = m_state;
            next.isCompleted = completed;
            setState(next);
        }
    });
    m_streams << connect(events, &MediaPlaybackEvents::audioPositionChanged, this, [this](std::chrono::milliseconds position) {
        if (m_state.isCurrent) {
            AudioViewState next = m_state;
            next.position = position;
            setState(next);
        }
    });
    m_streams << connect(events, &MediaPlaybackEvents::audioDurationChanged, this, [this](std::chrono::milliseconds duration) {
        if (m_state.isCurrent) {
            AudioViewState next = m_state;
            next.duration = duration;
            setState(next);
        }
    });
}

void AudioViewModel::onCurrentSourceChanged()
{
    // Takes every player field afresh: a row that becomes current picks up the running values, one
    // that stops being current falls back to 0.
    setState(followingPlayer(m_state));
}

void AudioViewModel::setState(AudioViewState next)
{
    emitState(this, m_state, std::move(next), &AudioViewModel::stateChanged);
}

void AudioViewModel::onClose()
{
    // Disconnected before the stop is asked for, so the events it causes no longer reach this
    // closing row.
    disconnect(m_sourceConnection);
    for (const QMetaObject::Connection &connection : std::as_const(m_streams))
        disconnect(connection);
    m_streams.clear();
    // A row that was not started leaves the player alone. The task holds a copy of the path
    // because it may outlive this object.
    if (m_started && !m_path.isEmpty())
        // The shared player belongs to the application, and so does stopping it.
        startDetached(
            QCoreApplication::instance(), [path = m_path]() -> GuardedTask { co_await MediaPlaybackCoordinator::stopAudioIfCurrent(path); },
            QStringLiteral("Error while stopping audio"));
}

std::chrono::milliseconds AudioViewModel::effectiveDuration() const
{
    // The player may still report 0 just after a file becomes current; the fallback length covers
    // that time.
    if (m_state.isCurrent && m_state.duration > std::chrono::milliseconds(0))
        return m_state.duration;
    return m_state.fallbackDuration;
}

std::chrono::milliseconds AudioViewModel::shownPosition() const
{
    return m_state.isCurrent ? m_state.position : std::chrono::milliseconds(0);
}

int AudioViewModel::sliderMaximum() const
{
    const int maximum = clampToInt(effectiveDuration().count());
    // An unknown length gives 1, so the slider's range is not empty.
    return maximum == 0 ? 1 : maximum;
}

int AudioViewModel::sliderValue() const
{
    // A position may run past the known length: 5200 of 5000 ms shows as 5000.
    return std::clamp(clampToInt(shownPosition().count()), 0, sliderMaximum());
}

bool AudioViewModel::sliderEnabled() const
{
    return m_state.isCurrent && effectiveDuration() > std::chrono::milliseconds(1);
}

QString AudioViewModel::formatDuration(std::chrono::milliseconds duration)
{
    // Part seconds are dropped and minutes do not turn into hours: 65900 ms gives "01:05", an hour
    // "60:00".
    const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString AudioViewModel::timeText() const
{
    return formatDuration(shownPosition()) + QStringLiteral(" / ") + formatDuration(effectiveDuration());
}

void AudioViewModel::toggle()
{
    if (isClosed() || m_path.isEmpty())
        return;
    // Owned by the application, so the command is carried through even if the row closes
    // meanwhile.
    startDetached(
        QCoreApplication::instance(), [path = m_path]() -> GuardedTask { co_await MediaPlaybackCoordinator::toggleAudio(path); },
        QStringLiteral("Error while toggling audio"));
}

void AudioViewModel::seek(double milliseconds)
{
    // clamp does not catch NaN, and casting it to an integer is undefined, so it is refused first.
    if (isClosed() || !sliderEnabled() || !std::isfinite(milliseconds))
        return;
    const std::chrono::milliseconds position(static_cast<long long>(std::clamp(milliseconds, 0.0, static_cast<double>(sliderMaximum()))));
    AudioViewState next = m_state;
    // Shown at once, so the slider stays where it was put until the player reports its new
    // position.
    next.position = position;
    setState(next);
    startDetached(
        QCoreApplication::instance(), [position]() -> GuardedTask { co_await MediaPlaybackCoordinator::seekAudio(position); },
        QStringLiteral("Error while seeking audio"));
}

} // namespace tolvic
