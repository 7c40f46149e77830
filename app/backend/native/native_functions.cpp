#include "backend/native/native_functions.h"

#include "backend/native/native_bridge.h"

namespace tolvic {

namespace {
// Finds the bridge before the call starts, so a call before start-up fails at once.
NativeBridgeApi &api()
{
    return NativeBridge::instance().api();
}
} // namespace

namespace audio_recorder {
QCoro::Task<void> audioRecorderStart(QString path)
{
    return api().audioRecorderStart(std::move(path));
}
QCoro::Task<QString> audioRecorderStop()
{
    return api().audioRecorderStop();
}
QCoro::Task<void> audioRecorderPause()
{
    return api().audioRecorderPause();
}
QCoro::Task<void> audioRecorderResume()
{
    return api().audioRecorderResume();
}
QCoro::Task<void> audioRecorderCancel()
{
    return api().audioRecorderCancel();
}
void setPcmSource(const tolvic_native_pcm_source *source)
{
    NativeBridge::instance().wire().setAudioSource(source);
}
} // namespace audio_recorder

namespace media_metadata {
int32_t mediaDurationMillis(const QString &path)
{
    return api().mediaDurationMillis(path);
}
} // namespace media_metadata

namespace simple {
QCoro::Task<void> initApp()
{
    return api().initApp();
}
} // namespace simple

} // namespace tolvic
