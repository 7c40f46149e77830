/*
 * Connects the settings screen's view model to the service registry: dependencies() registers a
 * factory that gathers the services when the view model is first asked for, and unbind() takes
 * that registration out again.
 */
#include "ui/settings/settings_bindings.h"

#include "backend/face/camera_service.h"
#include "backend/face/face_recognition_service.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_endpoints.h"
#include "backend/service_registry.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/view_model_factory.h"
#include "ui/settings/settings_view_model.h"

#include <QDesktopServices>

namespace tolvic {

void SettingsBindings::dependencies()
{
    ServiceRegistry::instance().lazyPut<SettingsViewModel>([] {
        auto &registry = ServiceRegistry::instance();
        SettingsViewModel::Dependencies deps;
        // A service that is not registered comes back as null here; the view model checks its
        // repositories, navigator and cameras before it uses them.
        deps.users = registry.tryFind<UserRepository>();
        deps.auth = registry.tryFind<AuthRepository>();
        deps.face = FaceOperations::of(registry.tryFind<FaceRecognitionService>());
        deps.navigator = registry.tryFind<ScreenNavigator>();
        deps.helpCenterBaseUrl = serviceEndpoints().helpCenterBaseUrl;
        // The returned bool matters: openHelpLink shows an error toast when it is false.
        deps.openExternal = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
        deps.cameras = registry.tryFind<CameraService>();
        return makeViewModel<SettingsViewModel>(std::move(deps));
    });
}

void SettingsBindings::unbind()
{
    ServiceRegistry::instance().remove<SettingsViewModel>();
}

} // namespace tolvic
