#pragma once

#include "ui/components/view_model.h"

#include <QMetaObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

namespace tolvic {

// What one audio row shows of the one voice-note player.
struct AudioViewState {
    std::chrono::milliseconds fallbackDuration{0};
    bool isCurrent = false;
    bool isPlaying = false;
    bool isCompleted = false;
    std::chrono::milliseconds position{0};
    std::chrono::milliseconds duration{0};
    bool operator==(const AudioViewState &) const = default;
};

// An inline audio row (`AudioView`) bound to one local file: it follows the voice-note player
// only while the player holds that file, and shows the file's own duration before that. Going
// away stops the player when it holds this file.
class AudioViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(bool isCurrent READ isCurrent NOTIFY stateChanged)
    // The pause icon shows (current, playing and not completed).
    Q_PROPERTY(bool showsPause READ showsPause NOTIFY stateChanged)
    Q_PROPERTY(int sliderMaximum READ sliderMaximum NOTIFY stateChanged)
    Q_PROPERTY(int sliderValue READ sliderValue NOTIFY stateChanged)
    Q_PROPERTY(bool sliderEnabled READ sliderEnabled NOTIFY stateChanged)
    // "00:12 / 01:01".
    Q_PROPERTY(QString timeText READ timeText NOTIFY stateChanged)

public:
    // Reads a file's duration from its metadata (zero when unknown): the one registered in the
    // service registry when there is one (tests register theirs), the native library's otherwise.
    using DurationReader = std::function<std::chrono::milliseconds(const QString &)>;

    explicit AudioViewModel(QObject *parent = nullptr);
    ~AudioViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QString path() const { return m_path; }
    // Taken once, before the row is complete.
    void setPath(const QString &path);
    // Reads the fallback duration and starts following the player (QML does this when complete).
    void start();

    const AudioViewState &state() const { return m_state; }
    bool isCurrent() const { return m_state.isCurrent; }
    bool showsPause() const { return m_state.isCurrent && m_state.isPlaying && !m_state.isCompleted; }
    std::chrono::milliseconds effectiveDuration() const;
    std::chrono::milliseconds shownPosition() const;
    int sliderMaximum() const;
    int sliderValue() const;
    bool sliderEnabled() const;
    QString timeText() const;

    // Whole minutes with at least two digits, ":" and two-digit seconds ("75:03").
    static QString formatDuration(std::chrono::milliseconds duration);

    Q_INVOKABLE void toggle();
    // The slider moved to `milliseconds`.
    Q_INVOKABLE void seek(double milliseconds);

signals:
    void pathChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    void onCurrentSourceChanged();
    void setState(AudioViewState next);
    AudioViewState followingPlayer(AudioViewState base) const;

    QString m_path;
    bool m_started = false;
    AudioViewState m_state;
    QMetaObject::Connection m_sourceConnection;
    QList<QMetaObject::Connection> m_streams;
};

} // namespace tolvic
