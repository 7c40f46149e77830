#include "main/later_start.h"

#include "backend/navigator.h"
#include "backend/notifications/local_notification_service.h"
#include "backend/platform/private_files.h"
#include "backend/platform/single_instance.h"
#include "backend/service_registry.h"

#include <QCoreApplication>
#include <QDir>

#include <memory>
#include <utility>

namespace tolvic {

namespace {

std::optional<QString> &earlyPayload()
{
    static std::optional<QString> payload;
    return payload;
}

} // namespace

std::optional<QString> notificationLaunchPayload(const QStringList &arguments)
{
    const QLatin1String prefix(kNotificationPayloadArgument);
    for (const QString &argument : arguments) {
        if (argument.startsWith(prefix))
            return argument.mid(prefix.size());
    }
    return std::nullopt;
}

QString singleInstanceSocketPath(const QString &supportDirectory)
{
    return QDir(supportDirectory).filePath(QStringLiteral("instance.socket"));
}

bool claimSingleInstance(const QString &supportDirectory, const QStringList &arguments)
{
    PrivateFiles::ensureDirectory(supportDirectory);
    auto instance = std::make_unique<SingleInstance>(singleInstanceSocketPath(supportDirectory));
    if (!instance->claimOrHandOver(arguments))
        return false;
    // Lives as long as the program: it answers later starts until the event loop ends.
    instance->setParent(QCoreApplication::instance());
    SingleInstance *running = instance.release();
    QObject::connect(running, &SingleInstance::argumentsReceived, running, &actOnLaterStart);
    return true;
}

void actOnLaterStart(const QStringList &arguments)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    if (const auto navigator = registry.tryFind<Navigator>(); navigator && navigator->hasCurrentView())
        navigator->showAndFocusWindow();
    const std::optional<QString> payload = notificationLaunchPayload(arguments);
    if (!payload)
        return;
    // The click handling of the notifications: it checks the payload and opens its conversation
    // (at once, or after the first screen when there is none yet).
    if (const auto notifications = std::dynamic_pointer_cast<LocalNotificationServiceImpl>(registry.tryFind<LocalNotificationService>()))
        notifications->handlePayload(*payload);
    else
        earlyPayload() = payload;
}

std::optional<QString> takeEarlyLaterStartPayload()
{
    return std::exchange(earlyPayload(), std::nullopt);
}

} // namespace tolvic
