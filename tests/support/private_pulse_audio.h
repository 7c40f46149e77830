#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

namespace tolvic::test {

// A PulseAudio daemon of the test's own (no sound card needed): its only input is a 440 Hz sine
// source, its only output a null sink. While it runs, PULSE_SERVER points at it, so this process
// and the ones it starts afterwards record the sine and play into nothing. The daemon stops and
// PULSE_SERVER is restored when it goes.
class PrivatePulseAudio {
public:
    PrivatePulseAudio() = default;
    PrivatePulseAudio(const PrivatePulseAudio &) = delete;
    PrivatePulseAudio &operator=(const PrivatePulseAudio &) = delete;
    ~PrivatePulseAudio();

    // Starts it and waits until it answers; false when pulseaudio is not installed or did not
    // come up.
    bool start();

    // One daemon for the rest of this process, started at the first call (null when it would not
    // start; a later call tries again). For tests whose own process records or plays through Qt:
    // Qt Multimedia connects to the sound server once per process and does not follow
    // PULSE_SERVER to a later daemon, so a second daemon in one process leaves its input dead.
    // The daemon stops when the application object goes.
    static PrivatePulseAudio *forThisProcess();

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QByteArray m_previous;
    bool m_serverSet = false;
};

} // namespace tolvic::test
