#pragma once

namespace tolvic {

// The /login route's binding: registers a lazy factory of LoginViewModel over the registered
// AuthRepository and ScreenNavigator; unbind() forgets it (the page closes the instance it took).
struct LoginBindings {
    static void dependencies();
    static void unbind();
};

} // namespace tolvic
