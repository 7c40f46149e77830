/*
 * Runs the checks for a pressed call button in a fixed order (conversation type, network, other
 * user, active devices) and stops at the first that fails, so one press shows at most one toast.
 * The device lookup is the only check that suspends.
 */
#include "ui/call/start_call.h"

#include "backend/repository/session/user_repository.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/service_registry.h"
#include "ui/call/call_view_model.h"
#include "ui/components/toasts.h"

namespace tolvic {

QCoro::Task<> startCall(CallMode mode, CallTarget target)
{
    if (target.type != ConversationType::oneToOne)
        co_return;
    ServiceRegistry &registry = ServiceRegistry::instance();
    // An unregistered repository does not block the call: only a registered one that reports no
    // network does.
    const std::shared_ptr<NetworkListenerRepository> network = registry.tryFind<NetworkListenerRepository>();
    if (network && !network->isNetworkAvailable()) {
        showErrorToast(QStringLiteral("No network connection"));
        co_return;
    }
    if (!target.otherUserId) {
        showErrorToast(QStringLiteral("Unable to start call: missing recipient user."));
        co_return;
    }
    const std::shared_ptr<UserRepository> users = registry.tryFind<UserRepository>();
    QStringList devices;
    // Without a user repository the list stays empty, which ends in the no-device toast below.
    if (users) {
        QCoro::Task<QStringList> reading = users->getActiveDeviceIdsForUser(*target.otherUserId);
        devices = co_await std::move(reading);
    }
    if (devices.isEmpty()) {
        showErrorToast(QStringLiteral("Unable to start call: no active recipient device."));
        co_return;
    }
    const std::shared_ptr<CallViewModel> calls = registry.tryFind<CallViewModel>();
    // This refusal is silent, unlike those above.
    if (!calls)
        co_return;
    QCoro::Task<> starting =
        calls->startOutgoingCall(mode, target.conversationId, target.profilePicture, devices, target.title, *target.otherUserId);
    co_await std::move(starting);
}

} // namespace tolvic
