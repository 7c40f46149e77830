/*
 * Reads only the message handed in and builds a new list on each call, so a changed message needs
 * another call.
 */
#include "ui/conversation/message_modifiers.h"

#include <QVariantMap>

namespace tolvic {

QVariantList buildMessageModifiers(const Message &message)
{
    QVariantList modifiers;
    if (message.burnDuration) {
        // A duration of 0 also comes here, as the test is for presence. Without a burn time
        // `burnAt` is an invalid date, which `hasBurnAt` tells apart.
        modifiers.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("bar")},
                                     {QStringLiteral("hasBurnAt"), message.burnAt.has_value()},
                                     {QStringLiteral("burnAt"), message.burnAt ? message.burnAt->toDateTime() : QDateTime()},
                                     {QStringLiteral("isReadOnce"), *message.burnDuration == 0}});
    }
    if (message.geofenceLat)
        modifiers.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("geofence")}});
    if (message.channel == MessageChannel::tolvicOn)
        modifiers.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("fr")}});
    return modifiers;
}

} // namespace tolvic
