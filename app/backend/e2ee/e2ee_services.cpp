#include "backend/e2ee/e2ee_services.h"

#include "backend/service_registry.h"

namespace tolvic {

E2eeServices defaultE2eeServices()
{
    auto &registry = ServiceRegistry::instance();
    E2eeServices services;
    services.store = registry.find<E2eeStore>();
    services.preKeyServer = registry.find<PreKeyServer>();
    services.pickleKeys = registry.find<PickleKeySource>();
    return services;
}

} // namespace tolvic
