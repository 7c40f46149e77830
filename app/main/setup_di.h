#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;
class LocalNotificationService;
class NotificationPlatform;

struct SetupDIOptions {
    // The clock of the services made here; it must outlive them.
    Clock *clock = nullptr;
    // The desktop notifications the notification service shows through.
    std::shared_ptr<NotificationPlatform> notifications;
    // Told the type each row registers, in order, also for the rows whose service belongs to a
    // sign-in in this program and is registered when one starts (MessageRepository).
    std::function<void(const QString &type)> onRow;
};

// Registers the program's long-lived services in their fixed order and answers the registered
// LocalNotificationService. It runs once: while the services of an earlier call are still
// registered, a later call registers nothing (it logs a warning) and answers the same service.
std::shared_ptr<LocalNotificationService> _setupDI(SetupDIOptions options);

} // namespace tolvic
