/*
 * Connects the sign-in view model to the service registry for as long as its route is bound.
 */
#include "ui/account/login_bindings.h"

#include "backend/repository/session/auth_repository.h"
#include "backend/service_registry.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/view_model_factory.h"
#include "ui/account/login_view_model.h"

namespace tolvic {

void LoginBindings::dependencies()
{
    ServiceRegistry::instance().lazyPut<LoginViewModel>([] {
        auto &registry = ServiceRegistry::instance();
        // A missing AuthRepository is let through, so the screen still opens and the error appears
        // only when signing in.
        return makeViewModel<LoginViewModel>(registry.tryFind<AuthRepository>(), registry.find<ScreenNavigator>());
    });
}

void LoginBindings::unbind()
{
    ServiceRegistry::instance().remove<LoginViewModel>();
}

} // namespace tolvic
