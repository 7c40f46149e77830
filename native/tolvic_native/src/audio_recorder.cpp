// Placeholder until the recorder lands.
#include "module.h"
namespace tolvic_native {
void registerAudioRecorder(OperationTable &) {}
void audioShutdown() {}
}
