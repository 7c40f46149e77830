/*
 * Hands a message to the active toast host, looked up anew on each call since the host may have
 * changed or gone; without one, the message is dropped with a warning, not queued.
 */
#include "ui/components/toasts.h"

#include "backend/logger.h"
#include "ui/components/toast_host.h"

namespace tolvic {

void showErrorToast(const QString &message)
{
    auto *host = ToastHost::active();
    if (!host) {
        logger().w(QStringLiteral("Unable to show error toast: no active app context."));
        return;
    }
    host->show(ToastHost::Error, message);
}

void showSuccessToast(const QString &message)
{
    auto *host = ToastHost::active();
    if (!host) {
        logger().w(QStringLiteral("Unable to show success toast: no active app context."));
        return;
    }
    host->show(ToastHost::Success, message);
}

} // namespace tolvic
