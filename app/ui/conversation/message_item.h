/*
 * Wraps one message row in a value type whose read-only properties turn the row's fields into
 * types QML can bind to. A default-made item carries no message: `valid` stays false until the row
 * constructor sets it. Optional columns are flattened into a flag or a fallback value, so bindings
 * never meet a std::optional.
 */
#pragma once

#include "backend/database/tables.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tolvic {

// One message row as the screens read it. QML binds to the properties; C++ reads `row`.
struct MessageItem {
    Q_GADGET
    QML_VALUE_TYPE(messageItem)
    Q_PROPERTY(QString id READ id)
    Q_PROPERTY(QString senderId READ senderId)
    Q_PROPERTY(QString conversationId READ conversationId)
    Q_PROPERTY(int type READ type)
    Q_PROPERTY(int channel READ channel)
    Q_PROPERTY(QDateTime createdAt READ createdAt)
    Q_PROPERTY(QString timeText READ timeText)
    Q_PROPERTY(bool sentReadReceipt READ sentReadReceipt)
    Q_PROPERTY(bool hasBurnDuration READ hasBurnDuration)
    Q_PROPERTY(bool isReadOnce READ isReadOnce)
    Q_PROPERTY(bool hasBurnAt READ hasBurnAt)
    Q_PROPERTY(QDateTime burnAt READ burnAt)
    Q_PROPERTY(bool isDeleted READ isDeleted)
    Q_PROPERTY(bool isTimedOut READ isTimedOut)
    Q_PROPERTY(bool isProtected READ isProtected)
    Q_PROPERTY(QString quoteUuid READ quoteUuid)
    Q_PROPERTY(bool hasGeofence READ hasGeofence)
    Q_PROPERTY(bool isValid READ isValid)

public:
    MessageItem() = default;
    explicit MessageItem(Message message)
        : row(std::move(message))
        , valid(true)
    {
    }

    Message row;
    bool valid = false;

    QString id() const { return row.id; }
    QString senderId() const { return row.senderId; }
    QString conversationId() const { return row.conversationId; }
    // QML gets the enum as its plain number, so reordering the enum's values changes what bindings
    // compare against.
    int type() const { return int(row.type); }
    int channel() const { return int(row.channel); }
    QDateTime createdAt() const { return row.createdAt.toDateTime(); }
    // The creation time in local time, as the bubble's footer shows it.
    QString timeText() const;
    bool sentReadReceipt() const { return row.sentReadReceipt; }
    bool hasBurnDuration() const { return row.burnDuration.has_value(); }
    // A missing duration becomes -1, so that only a stored 0 counts: no value gives false, 0 gives
    // true, 30 gives false.
    bool isReadOnce() const { return row.burnDuration.value_or(-1) == 0; }
    bool hasBurnAt() const { return row.burnAt.has_value(); }
    // Without a burn time this is an invalid QDateTime, so ask `hasBurnAt` first.
    QDateTime burnAt() const { return row.burnAt ? row.burnAt->toDateTime() : QDateTime(); }
    bool isDeleted() const { return row.deletedAt.has_value(); }
    // On the face-verified channel and neither deleted nor timed out, whoever sent it.
    bool isProtected() const { return valid && row.channel == MessageChannel::tolvicOn && !row.deletedAt && !row.timedOutAt; }
    bool isTimedOut() const { return row.timedOutAt.has_value(); }
    // A message that quotes nothing gives an empty string.
    QString quoteUuid() const { return row.quoteUuid.value_or(QString()); }
    // Judged by the latitude alone.
    bool hasGeofence() const { return row.geofenceLat.has_value(); }
    bool isValid() const { return valid; }

    bool operator==(const MessageItem &) const = default;
};

} // namespace tolvic
