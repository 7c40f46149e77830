#pragma once

namespace tolvic {

// The /settings route's binding: registers a lazy factory of SettingsViewModel over the registered
// user and sign-in repositories, face service and navigator; unbind() forgets it.
struct SettingsBindings {
    static void dependencies();
    static void unbind();
};

} // namespace tolvic
