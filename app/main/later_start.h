#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tolvic {

// The entry argument that carries the payload of the notification whose click started the
// program: "--notification-payload=" followed by the payload.
inline constexpr char kNotificationPayloadArgument[] = "--notification-payload=";
std::optional<QString> notificationLaunchPayload(const QStringList &arguments);

// The socket through which a later start reaches the running program.
QString singleInstanceSocketPath(const QString &supportDirectory);

// Makes this process the one running program of the user session, or hands `arguments` to the
// running one. True: this process goes on (and acts on later starts until it ends); false: the
// running program took the arguments and this start ends here. Throws SingleInstanceError when
// the running program does not take them (it did not answer in time, or they are too long).
bool claimSingleInstance(const QString &supportDirectory, const QStringList &arguments);

// What the running program does with a later start's arguments: raises its window and, for a
// notification's payload, opens that conversation. A payload that comes before the notification
// service is registered waits for `takeEarlyLaterStartPayload`.
void actOnLaterStart(const QStringList &arguments);

// The payload a later start handed over before the notification service existed (the latest
// one), once; the start-up hands it to the service as soon as that is initialised.
std::optional<QString> takeEarlyLaterStartPayload();

} // namespace tolvic
