#include "ui/messages/messages_bindings.h"

#include "backend/service_registry.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/view_model_factory.h"
#include "ui/messages/conversations_view_model.h"

namespace tolvic {

void MessagesBindings::dependencies()
{
    ServiceRegistry::instance().lazyPut<ConversationsViewModel>([] {
        std::optional<QString> conversationId;
        if (const auto navigator = ServiceRegistry::instance().tryFind<ScreenNavigator>()) {
            const QVariant argument = navigator->currentRouteArgument();
            if (argument.typeId() == QMetaType::QString && !argument.toString().isEmpty())
                conversationId = argument.toString();
        }
        return makeViewModel<ConversationsViewModel>(conversationId);
    });
}

void MessagesBindings::unbind()
{
    ServiceRegistry::instance().remove<ConversationsViewModel>();
}

} // namespace tolvic
