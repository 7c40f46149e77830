#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>

struct tolvic_native_pcm_source;

// The non-Olm operations of tolvic_native. Each finds the started bridge and fails with
// NativeBridgeStateException before NativeBridge::init() has finished.
namespace tolvic::audio_recorder {
QCoro::Task<void> audioRecorderStart(QString path);
QCoro::Task<QString> audioRecorderStop();
QCoro::Task<void> audioRecorderPause();
QCoro::Task<void> audioRecorderResume();
QCoro::Task<void> audioRecorderCancel();
// Installs the PCM input that recordings read (copied by the library); null removes it.
void setPcmSource(const tolvic_native_pcm_source *source);
} // namespace tolvic::audio_recorder

namespace tolvic::media_metadata {
// Milliseconds; 0 or less means unknown.
int32_t mediaDurationMillis(const QString &path);
} // namespace tolvic::media_metadata

namespace tolvic::simple {
QCoro::Task<void> initApp();
} // namespace tolvic::simple
