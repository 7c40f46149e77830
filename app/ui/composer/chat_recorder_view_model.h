#pragma once

#include "backend/async/detached.h"
#include "backend/native/native_audio_recorder.h"
#include "ui/components/view_model.h"

#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;
class TimerHandle;

enum class NativeRecordState { stop, record, pause };

struct ChatRecorderState {
    std::chrono::milliseconds elapsed{0};
    NativeRecordState recordState = NativeRecordState::stop;
    bool isStarting = false;
    bool isFinishing = false;
    bool isToggling = false;
    bool operator==(const ChatRecorderState &) const = default;
};

// The voice recorder shown in place of the composer (`ChatRecorder`): it starts recording into a
// new m4a file in the temporary directory when it is shown, pauses and resumes, and ends with
// `sent(path)` or `cancelled()`. The time shown comes from a stopwatch of its own that runs only
// while recording. Closing it cancels a recording still running, without waiting.
class ChatRecorderViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // "mm:ss" (hours dropped).
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool isFinishing READ isFinishing NOTIFY stateChanged)
    // "Pause" shows while recording, "Record" while paused.
    Q_PROPERTY(bool showsPause READ showsPause NOTIFY stateChanged)
    Q_PROPERTY(bool showsRecord READ showsRecord NOTIFY stateChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY stateChanged)

public:
    explicit ChatRecorderViewModel(QObject *parent = nullptr);
    ~ChatRecorderViewModel() override;

    // The stopwatch's and ticker's clock (the screens' clock by default); before start().
    void setClock(Clock &clock) { m_clock = &clock; }

    void classBegin() override {}
    void componentComplete() override;

    const ChatRecorderState &state() const { return m_state; }
    QString elapsedText() const { return formatElapsed(m_state.elapsed); }
    bool busy() const { return m_state.isStarting || m_state.isFinishing || m_state.isToggling; }
    bool isFinishing() const { return m_state.isFinishing; }
    bool showsPause() const { return m_state.recordState == NativeRecordState::record; }
    bool showsRecord() const { return m_state.recordState == NativeRecordState::pause; }
    bool canSend() const { return !busy() && m_state.recordState != NativeRecordState::stop; }
    // The file being recorded, once chosen.
    QString recordingPath() const { return m_path; }

    static QString formatElapsed(std::chrono::milliseconds elapsed);

    // Runs once, when the recorder is first shown (QML does this when complete).
    Q_INVOKABLE void startRecording();
    Q_INVOKABLE void pauseRecording();
    Q_INVOKABLE void resumeRecording();
    Q_INVOKABLE void sendRecording();
    Q_INVOKABLE void cancelRecording();

signals:
    void stateChanged();
    // The recording was cancelled or failed to start: back to the text composer.
    void cancelled();
    // The recording ended; `path` is the finished m4a file.
    void sent(const QString &path);

protected:
    void onClose() override;

private:
    GuardedTask doStart();
    // Guarded work (see startDetached): each stops at its first resume after the view model went.
    GuardedTask doToggle(bool pause);
    GuardedTask doSend();
    GuardedTask doCancel();
    void updateRecordState(NativeRecordState next);
    std::chrono::milliseconds stopwatchElapsed() const;
    void setState(ChatRecorderState next);
    Clock &clock() const;

    Clock *m_clock = nullptr;
    NativeAudioRecorder m_recorder;
    ChatRecorderState m_state;
    QString m_path;
    bool m_startRequested = false;
    // The stopwatch: time banked while stopped, and since when it runs.
    std::chrono::milliseconds m_banked{0};
    std::optional<std::chrono::milliseconds> m_runningSince;
    std::unique_ptr<TimerHandle> m_ticker;
};

} // namespace tolvic
