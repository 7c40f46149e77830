// How the modules of the library register their operations with the dispatcher.
#pragma once

#include "registry.h"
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
void registerAudioRecorder(OperationTable &table);
void registerMediaMetadata(OperationTable &table);

// Olm objects alive in the library, for leak checks.
int64_t olmLiveObjects();
void olmIncrement(int kind, uint64_t handle);
void olmDecrement(int kind, uint64_t handle);
void olmSetPickleKey(const uint8_t *key, size_t len);
void olmShutdown();

void audioInit();
void audioShutdown();

} // namespace tolvic_native
