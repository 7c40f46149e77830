#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// Voice recording through tolvic_native, which holds the one recording. Each operation is one
// native call; a failure carries the library's error text.
class NativeAudioRecorder {
public:
    // Begins recording into an m4a file at `path`.
    QCoro::Task<void> start(QString path);
    // Finishes the file and answers its path.
    QCoro::Task<QString> stop();
    QCoro::Task<void> pause();
    QCoro::Task<void> resume();
    // Drops the recording; completes also when none is running.
    QCoro::Task<void> cancel();
};

} // namespace tolvic
