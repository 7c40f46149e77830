#include "backend/notifications/freedesktop_notification_platform.h"

#include "backend/logger.h"
#include "backend/platform/desktop_entry.h"
#include "backend/server_exceptions.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <qcoro/qcorodbuspendingcall.h>

namespace tolvic {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");
constexpr int kExpireDefault = -1;

class NotificationException : public TextException {
public:
    using TextException::TextException;
};

QStringList defaultAction()
{
    return QStringList{kDefaultAction, QStringLiteral("Open")};
}

QVariantMap hints(const QString &desktopEntry)
{
    QVariantMap map;
    map.insert(QStringLiteral("desktop-entry"), desktopEntry);
    map.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    map.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    return map;
}

QList<QVariant> notifyArguments(const QString &appName, const QString &desktopEntry, const QString &title, const QString &body)
{
    QList<QVariant> arguments;
    arguments << appName << uint(0) << QString() << title << body << defaultAction() << hints(desktopEntry) << kExpireDefault;
    return arguments;
}

} // namespace

FreedesktopNotificationPlatform::FreedesktopNotificationPlatform(QDBusConnection bus, std::optional<QString> launchPayload, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_launchPayload(std::move(launchPayload))
{
}

QCoro::Task<> FreedesktopNotificationPlatform::initialize(Registration registration, ClickHandler onClick)
{
    m_registration = std::move(registration);
    m_onClick = std::move(onClick);
    if (!m_bus.isConnected()) {
        // Nothing to register with: the program runs on, and each notification fails (and is
        // logged by its caller) until a session where the desktop's service answers.
        logger().w(QStringLiteral("No session bus: desktop notifications cannot be shown"));
        co_return;
    }
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onNotificationClosed(uint, uint)));
    co_return;
}

std::optional<QString> FreedesktopNotificationPlatform::launchPayload() const
{
    // The freedesktop service cannot start a program for a click: a launcher that does passes the
    // payload as an entry argument, and a second start hands it to the running instance instead.
    return m_launchPayload;
}

QCoro::Task<> FreedesktopNotificationPlatform::show(int id, QString title, QString body, QString payload)
{
    Q_UNUSED(id);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The hint names the desktop entry the program installs; the registration's user model id is
    // the Windows toasts' own.
    call.setArguments(notifyArguments(m_registration.appName, desktopEntryName(), title, body));
    QDBusPendingReply<uint> reply = co_await m_bus.asyncCall(call);
    if (reply.isError())
        throw NotificationException(QStringLiteral("The notification service refused the notification: ") + reply.error().name());
    m_payloads.insert(reply.value(), payload);
}

void FreedesktopNotificationPlatform::onActionInvoked(uint notificationId, const QString &actionKey)
{
    const auto found = m_payloads.constFind(notificationId);
    if (found == m_payloads.constEnd() || actionKey != kDefaultAction)
        return;
    const QString payload = *found;
    if (m_onClick)
        m_onClick(payload);
}

void FreedesktopNotificationPlatform::onNotificationClosed(uint notificationId, uint reason)
{
    Q_UNUSED(reason);
    m_payloads.remove(notificationId);
}

} // namespace tolvic
