#pragma once

#include "backend/notifications/notification_platform.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>

namespace tolvic {

// Notifications through the freedesktop service (org.freedesktop.Notifications) on the session
// bus: Notify with a "default" action, and the payload handed back on ActionInvoked.
class FreedesktopNotificationPlatform final : public QObject, public NotificationPlatform {
    Q_OBJECT
public:
    // `launchPayload`: the payload of the notification whose click started this process, taken
    // from its entry arguments.
    explicit FreedesktopNotificationPlatform(QDBusConnection bus = QDBusConnection::sessionBus(),
                                             std::optional<QString> launchPayload = std::nullopt, QObject *parent = nullptr);

    QCoro::Task<> initialize(Registration registration, ClickHandler onClick) override;
    std::optional<QString> launchPayload() const override;
    QCoro::Task<> show(int id, QString title, QString body, QString payload) override;

private Q_SLOTS:
    void onActionInvoked(uint notificationId, const QString &actionKey);
    void onNotificationClosed(uint notificationId, uint reason);

private:
    QDBusConnection m_bus;
    Registration m_registration;
    ClickHandler m_onClick;
    std::optional<QString> m_launchPayload;
    // The server's notification ids of shown toasts and their payloads, until closed.
    QHash<uint, QString> m_payloads;
};

} // namespace tolvic
