#pragma once

#include "tolvic_engine/engine.h"

#include <array>

namespace tolvic::host {

// One kind of native plug-in in registration order, and what provides it in this build. Only
// kinds with a registration function are plug-in libraries; the others come with Qt modules and
// libraries the application links (named in docs/engine.md).
struct NativePluginKind {
    const char *kind;
    const char *provider;
    const char *registrationName;
    TolvicPluginRegisterFunction registerWithRegistrar;
};

const std::array<NativePluginKind, 15> &nativePluginKinds();

// For each plug-in library in order: the engine's registrar for its name, handed to its
// registration export.
void RegisterNativePlugins(engine::Engine &engine);

} // namespace tolvic::host
