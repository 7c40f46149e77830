#pragma once

#include "backend/service_registry.h"

#include <memory>
#include <utility>

namespace tolvic {

// A view model shared through the registry. The last owner deletes it with deleteLater, so a
// page that is being taken down and a task that still runs never see it vanish under them.
template<typename T, typename... Args>
std::shared_ptr<T> makeViewModel(Args &&...args)
{
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T *viewModel) { viewModel->deleteLater(); });
}

// The route's page takes its view model from the registry, once the binding has registered it.
template<typename T>
std::shared_ptr<T> takeViewModel()
{
    return ServiceRegistry::instance().find<T>();
}

} // namespace tolvic
