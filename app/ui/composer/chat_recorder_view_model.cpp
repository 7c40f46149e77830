/*
 * Runs one audio recording from start to send or cancel and publishes its progress as state.
 * Recording begins when the component completes; each request raises a flag in the state, runs a
 * detached coroutine on the recorder and lowers the flag when that ends. Elapsed time comes from a
 * stopwatch on a monotonic clock, which a one-second ticker republishes. The view model may close
 * while a coroutine waits, so results are published only after asking isClosed(), and a recording
 * nobody keeps is cancelled in the background.
 */
#include "ui/composer/chat_recorder_view_model.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/logger.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"
#include "ui/composer/attachment_intake.h"
#include "ui/media/temporary_media.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>

namespace tolvic {

namespace {

// Only builds a name and creates no file; the random UUID keeps recordings from overwriting one
// another.
QString recordingPathInTemp()
{
    return QDir::tempPath() + QDir::separator() + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".m4a");
}

} // namespace

ChatRecorderViewModel::ChatRecorderViewModel(QObject *parent)
    : ViewModel(parent)
{
}

ChatRecorderViewModel::~ChatRecorderViewModel()
{
    // Closed here, while the object is still a ChatRecorderViewModel, so that a virtual call from
    // close() still reaches this class's onClose.
    close();
}

// Stopwatch and ticker both go through here; times from two different clocks could not be
// subtracted from each other.
Clock &ChatRecorderViewModel::clock() const
{
    return m_clock ? *m_clock : screenClock();
}

void ChatRecorderViewModel::componentComplete()
{
    startRecording();
}

// Rounds down to whole seconds and treats negative times as zero: 75,900 ms gives "01:15". Minutes
// wrap after an hour, so 3,665 s gives "01:05".
QString ChatRecorderViewModel::formatElapsed(std::chrono::milliseconds elapsed)
{
    const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    return QStringLiteral("%1:%2").arg((seconds / 60) % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void ChatRecorderViewModel::setState(ChatRecorderState next)
{
    emitState(this, m_state, std::move(next), &ChatRecorderViewModel::stateChanged);
}

// Finished stretches plus the running one: 10 s recorded, a pause, then 5 s more give 15 s,
// however long the pause was.
std::chrono::milliseconds ChatRecorderViewModel::stopwatchElapsed() const
{
    if (!m_runningSince)
        return m_banked;
    return m_banked + (clock().monotonic() - *m_runningSince);
}

void ChatRecorderViewModel::updateRecordState(NativeRecordState next)
{
    switch (next) {
    case NativeRecordState::record:
        // A stretch already running keeps its start, so a repeated record state loses no time.
        if (!m_runningSince)
            m_runningSince = clock().monotonic();
        m_ticker = clock().startTimer(std::chrono::seconds(1), true, [this] {
            if (isClosed())
                return;
            ChatRecorderState ticked = m_state;
            // Read from the stopwatch rather than counted up, so late or missed ticks do not add
            // up to an error.
            ticked.elapsed = stopwatchElapsed();
            setState(ticked);
        });
        break;
    case NativeRecordState::pause:
        if (m_runningSince) {
            // Banked before the reset, since stopwatchElapsed needs m_runningSince to include the
            // stretch that just ended.
            m_banked = stopwatchElapsed();
            m_runningSince.reset();
        }
        m_ticker.reset();
        break;
    case NativeRecordState::stop:
        m_runningSince.reset();
        m_banked = std::chrono::milliseconds(0);
        m_ticker.reset();
        break;
    }
    if (isClosed())
        return;
    ChatRecorderState changed = m_state;
    changed.recordState = next;
    changed.elapsed = stopwatchElapsed();
    setState(changed);
}

namespace {

// Drops the recording in progress after the view model went: on behalf of the application.
void cancelInBackground()
{
    // Owned by the application and using a recorder of its own, because the view model and its
    // m_recorder may be gone before the cancel finishes.
    startDetached(
        QCoreApplication::instance(), []() -> GuardedTask { co_await NativeAudioRecorder().cancel(); },
        QStringLiteral("Failed to cancel recording:"));
}

// A recording that started: dropped in the background unless the view model keeps it.
class StartedRecording {
public:
    StartedRecording() = default;
    // Not copyable: each copy would cancel the recording again in its destructor.
    StartedRecording(const StartedRecording &) = delete;
    StartedRecording &operator=(const StartedRecording &) = delete;
    ~StartedRecording()
    {
        if (!m_kept)
            cancelInBackground();
    }
    void keep() { m_kept = true; }

private:
    bool m_kept = false;
};

// Answers the recording `starting` began, or null (the failure logged) when it did not start.
QCoro::Task<std::shared_ptr<StartedRecording>> beginRecording(QCoro::Task<void> starting)
{
    try {
        co_await std::move(starting);
        // Created only once the start has succeeded, so a failed start cancels nothing. When the
        // last reference goes without keep(), the recording is cancelled.
        auto started = std::make_shared<StartedRecording>();
        co_return started;
    } catch (...) {
        logger().e(QStringLiteral("Failed to start recording:"), describeException(std::current_exception()));
    }
    co_return std::shared_ptr<StartedRecording>();
}

} // namespace

void ChatRecorderViewModel::startRecording()
{
    if (isClosed() || m_startRequested || m_state.isStarting)
        return;
    // Not lowered by doStart, even on failure, so a view model makes one attempt at recording.
    m_startRequested = true;
    ChatRecorderState starting = m_state;
    starting.isStarting = true;
    setState(starting);
    startDetached(
        this, [this]() { return doStart(); }, QStringLiteral("Failed to start recording:"));
}

GuardedTask ChatRecorderViewModel::doStart()
{
    const QString path = recordingPathInTemp();
    // Remembered for doCancel, which deletes the file at this path.
    m_path = path;
    if (isClosed())
        co_return;
    // Should the view model go or close meanwhile, the recording is dropped with `started`.
    const std::shared_ptr<StartedRecording> started = co_await beginRecording(m_recorder.start(path));
    // Returning here drops `started` without keep(), which cancels the recording that has just
    // begun.
    if (isClosed())
        co_return;
    if (started) {
        // From here on the recording is ended by doSend, doCancel or onClose instead of the guard.
        started->keep();
        updateRecordState(NativeRecordState::record);
        logger().d(QStringLiteral("Recording audio to path: ") + path);
    } else {
        showErrorToast(QStringLiteral("Unable to start recording."));
        emit cancelled();
    }
    // Asked again because a receiver of cancelled() or of a state change may have closed the view
    // model.
    if (!isClosed()) {
        ChatRecorderState done = m_state;
        done.isStarting = false;
        setState(done);
    }
}

void ChatRecorderViewModel::pauseRecording()
{
    if (isClosed() || busy())
        return;
    ChatRecorderState toggling = m_state;
    toggling.isToggling = true;
    setState(toggling);
    startDetached(
        this, [this]() { return doToggle(true); }, QStringLiteral("Failed to pause recording:"));
}

void ChatRecorderViewModel::resumeRecording()
{
    if (isClosed() || busy())
        return;
    ChatRecorderState toggling = m_state;
    toggling.isToggling = true;
    setState(toggling);
    startDetached(
        this, [this]() { return doToggle(false); }, QStringLiteral("Failed to resume recording:"));
}

GuardedTask ChatRecorderViewModel::doToggle(bool pause)
{
    try {
        QCoro::Task<void> toggling = pause ? m_recorder.pause() : m_recorder.resume();
        co_await std::move(toggling);
        // The stopwatch switches only after the recorder has answered; when the call fails, it and
        // the record state stay as they were.
        if (!isClosed())
            updateRecordState(pause ? NativeRecordState::pause : NativeRecordState::record);
    } catch (const OwnerGoneException &) {
        // The view model itself is gone, so the code below, which reads its members, must not run.
        throw;
    } catch (...) {
        logger().e(pause ? QStringLiteral("Failed to pause recording:") : QStringLiteral("Failed to resume recording:"),
                   describeException(std::current_exception()));
    }
    if (!isClosed()) {
        ChatRecorderState toggled = m_state;
        toggled.isToggling = false;
        setState(toggled);
    }
}

void ChatRecorderViewModel::sendRecording()
{
    if (isClosed() || busy())
        return;
    ChatRecorderState finishing = m_state;
    finishing.isFinishing = true;
    setState(finishing);
    startDetached(
        this, [this]() { return doSend(); }, QStringLiteral("Failed to stop recording:"));
}

GuardedTask ChatRecorderViewModel::doSend()
{
    try {
        QCoro::Task<QString> stopping = m_recorder.stop();
        const QString path = co_await std::move(stopping);
        if (isClosed())
            co_return;
        // Also sets the elapsed time back to zero, before receivers of sent() run.
        updateRecordState(NativeRecordState::stop);
        emit sent(path);
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        logger().e(QStringLiteral("Failed to stop recording:"), describeException(std::current_exception()));
        // The record state stays unchanged and isFinishing is lowered below, so sending or
        // cancelling can be tried again.
        if (!isClosed())
            showErrorToast(QStringLiteral("Unable to stop recording."));
    }
    if (!isClosed()) {
        ChatRecorderState finished = m_state;
        finished.isFinishing = false;
        setState(finished);
    }
}

void ChatRecorderViewModel::cancelRecording()
{
    if (isClosed() || busy())
        return;
    ChatRecorderState finishing = m_state;
    finishing.isFinishing = true;
    setState(finishing);
    startDetached(
        this, [this]() { return doCancel(); }, QStringLiteral("Failed to cancel recording:"));
}

GuardedTask ChatRecorderViewModel::doCancel()
{
    try {
        QCoro::Task<void> cancelling = m_recorder.cancel();
        co_await std::move(cancelling);
        // A recording stopped earlier whose send failed is still on disk: it goes too.
        discardTemporaryMediaFile(m_path);
        // Needs no isClosed() check: it resets the stopwatch in either case and publishes state
        // only while open.
        updateRecordState(NativeRecordState::stop);
        if (!isClosed())
            emit cancelled();
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        // A failed cancel is only logged: cancelled() is not emitted, and the flag is lowered so
        // that the user can try again.
        logger().e(QStringLiteral("Failed to cancel recording:"), describeException(std::current_exception()));
    }
    if (!isClosed()) {
        ChatRecorderState finished = m_state;
        finished.isFinishing = false;
        setState(finished);
    }
}

void ChatRecorderViewModel::onClose()
{
    m_ticker.reset();
    // Asked for whatever the record state is, and not waited for.
    cancelInBackground();
}

} // namespace tolvic
