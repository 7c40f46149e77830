/*
 * Holds the one registry of the process, created on first use, and empties it with or without
 * permanent entries.
 */
#include "backend/service_registry.h"

namespace tolvic {

ServiceRegistry &ServiceRegistry::instance()
{
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::reset(bool includePermanent)
{
    std::erase_if(m_entries, [includePermanent](const auto &item) { return includePermanent || !item.second.permanent; });
}

} // namespace tolvic
