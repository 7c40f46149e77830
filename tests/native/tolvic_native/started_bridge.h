#pragma once

#include "backend/native/native_bridge.h"
#include "backend/native/olm_native.h"
#include "support/run_task.h"

namespace tolvic::test {

inline QByteArray testInstallationKey()
{
    return QByteArray(32, '\x21');
}

// Starts the process-wide bridge once for this executable, as the application does at start-up.
inline void ensureNativeBridge()
{
    if (NativeBridge::isInitialized())
        return;
    runSync(NativeBridge::init());
    olm_native::setPickleKey(testInstallationKey());
    olm_native::libolmInit();
}

} // namespace tolvic::test
