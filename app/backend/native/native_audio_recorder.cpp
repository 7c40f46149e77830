/*
 * Hands each recording operation to its native function and returns that function's task directly;
 * these methods are not coroutines and keep no state, so the returned task does not depend on this
 * object.
 */
#include "backend/native/native_audio_recorder.h"

#include "backend/native/native_functions.h"

namespace tolvic {

QCoro::Task<void> NativeAudioRecorder::start(QString path)
{
    return audio_recorder::audioRecorderStart(std::move(path));
}
QCoro::Task<QString> NativeAudioRecorder::stop()
{
    return audio_recorder::audioRecorderStop();
}
QCoro::Task<void> NativeAudioRecorder::pause()
{
    return audio_recorder::audioRecorderPause();
}
QCoro::Task<void> NativeAudioRecorder::resume()
{
    return audio_recorder::audioRecorderResume();
}
QCoro::Task<void> NativeAudioRecorder::cancel()
{
    return audio_recorder::audioRecorderCancel();
}

} // namespace tolvic
