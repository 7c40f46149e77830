#pragma once

#include "backend/graphql/generated/events_graphql.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tolvic {

class Clock;
class Database;

// The sync events that keep users, contacts, devices, conversations and members current, for
// one signed-in user. Every handler is safe to apply twice; each one writes its rows in one
// transaction, so a screen never sees half an event.
class SyncEventHandlers {
public:
    using SignOut = std::function<QCoro::Task<>()>;

    // The placeholder address of members whose e-mail the server did not send.
    static const QString kUnknownEmail;

    SyncEventHandlers(std::shared_ptr<Database> database, QString userId, QString deviceId, SignOut signOut, Clock &clock);

    // Whether `type` is one of the events handled here (including those that change nothing).
    static bool handles(Enum$SyncEventType type);

    // Applies the event. Fails (to be offered again) on an unreadable payload, a missing
    // required field or a database failure.
    QCoro::Task<> handle(Query$SyncEventsQuery$syncEvents event);

private:
    QCoro::Task<> write(std::function<void(class SqlExecutor &)> body);

    std::shared_ptr<Database> m_database;
    QString m_userId;
    QString m_deviceId;
    SignOut m_signOut;
    Clock &m_clock;
};

} // namespace tolvic
