// How the modules of the library register their operations with the dispatcher.
#pragma once

#include "registry.h"
#include "tolvic_native.h"
#include "wire.h"

#include <functional>
#include <unordered_map>

namespace tolvic_native {

using Operation = std::function<std::vector<uint8_t>(Reader &, CallScope &)>;

struct OperationEntry {
    Operation run;
    bool async = false;
    bool hasErrorText = false;
};

using OperationTable = std::unordered_map<int32_t, OperationEntry>;

void registerOlmNative(OperationTable &table);
// The media operations (recorder, durations): entries that load the media module, beside this
// library, at their first call (media_module.cpp). The module itself registers its operations
// with these two.
void registerMediaOperations(OperationTable &table);
void registerAudioRecorder(OperationTable &table);
void registerMediaMetadata(OperationTable &table);

// Olm objects alive in the library, for leak checks.
int64_t olmLiveObjects();
void olmIncrement(int kind, uint64_t handle);
void olmDecrement(int kind, uint64_t handle);
void olmSetPickleKey(const uint8_t *key, size_t len);
void olmShutdown();

// FFmpeg's own chatter off, now or when the media module loads.
void mediaQuiet();
// Ends a recording, if the media module was loaded.
void mediaShutdown();

// Inside the media module.
void audioInit();
void audioShutdown();
void audioSetSource(const tolvic_native_pcm_source *source);

} // namespace tolvic_native
