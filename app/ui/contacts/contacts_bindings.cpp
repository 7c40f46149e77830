/*
 * Ties the registration of the contacts view model to its route: dependencies() registers a
 * factory that looks up the repository and the navigator when it runs, and unbind() takes the
 * registration away again.
 */
#include "ui/contacts/contacts_bindings.h"

#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/view_model_factory.h"
#include "ui/contacts/contacts_view_model.h"

namespace tolvic {

void ContactsBindings::dependencies()
{
    ServiceRegistry::instance().lazyPut<ContactsViewModel>([] {
        auto &registry = ServiceRegistry::instance();
        return makeViewModel<ContactsViewModel>(registry.tryFind<ConversationRepository>(), registry.tryFind<ScreenNavigator>());
    });
}

void ContactsBindings::unbind()
{
    ServiceRegistry::instance().remove<ContactsViewModel>();
}

} // namespace tolvic
