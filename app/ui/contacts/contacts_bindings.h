#pragma once

namespace tolvic {

// The "/contacts" route: registers the lazy factory of ContactsViewModel while it is open.
struct ContactsBindings {
    static void dependencies();
    static void unbind();
};

} // namespace tolvic
