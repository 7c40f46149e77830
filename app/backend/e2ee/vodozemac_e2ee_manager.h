#pragma once

#include "backend/e2ee/olm_flow_manager.h"

namespace tolvic {

// The manager whose account and sessions live in this process (libolm, LibolmBackend), sealed
// under the installation's pickle key. Reads older pickles too: under the legacy static key, and
// account pickles of the legacy back end under the empty key.
class VodozemacE2eeManager : public OlmFlowManager {
public:
    static QCoro::Task<std::shared_ptr<VodozemacE2eeManager>> create(std::optional<QString> accountPickle, E2eeServices services);

private:
    using OlmFlowManager::OlmFlowManager;
};

} // namespace tolvic
