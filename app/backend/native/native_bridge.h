#pragma once

#include "backend/native/native_bridge_api.h"
#include "backend/native/native_bridge_wire.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

// Loads and starts tolvic_native. The process-wide bridge (init/instance) always loads the
// library from the application's own directory.
class NativeBridge {
public:
    // The interface hash this build of the bridge speaks.
    static constexpr int32_t kInterfaceHash = 1180523609;

    // Starts the process-wide bridge; a second call fails with NativeBridgeStateException.
    static QCoro::Task<void> init();
    // The started process-wide bridge; NativeBridgeStateException before init() has finished.
    static NativeBridge &instance();
    static bool isInitialized();

    // "tolvic_native" with the platform's library suffix.
    static QString libraryFileName();
    // Where the process-wide bridge loads the library from.
    static QString applicationLibraryPath();

    // A bridge over the library file in `directory` (absolute).
    explicit NativeBridge(QString directory);
    ~NativeBridge();
    NativeBridge(const NativeBridge &) = delete;
    NativeBridge &operator=(const NativeBridge &) = delete;

    // Loads the library, checks its interface hash, hands it the result poster and runs initApp.
    // A second start fails with NativeBridgeStateException.
    QCoro::Task<void> start();
    bool isStarted() const { return m_started; }

    NativeBridgeApi &api();
    NativeBridgeWire &wire();

private:
    QString m_directory;
    bool m_startRequested = false;
    bool m_started = false;
    std::unique_ptr<NativeBridgeWire> m_wire;
    std::unique_ptr<NativeBridgeApi> m_api;
};

} // namespace tolvic
