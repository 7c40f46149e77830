#pragma once

#include "backend/repository/session/user_session.h"

#include <qcoro/qcorotask.h>

namespace tolvic {

class Clock;

// Pulls the server's full picture of the user's world into the database: the company's
// contacts, the conversations with their members, and the devices of every member. Writes only
// users, conversations, members and devices, and never deletes a row. Contacts that the server
// no longer lists are marked deleted, but only once every page of contacts has arrived, so a
// page that fails to arrive never marks its contacts deleted. Each page is written in one
// transaction. A run keeps copies of what it uses, so the object may go before its tasks end;
// with a task scope in the session, a run stops at its first resume after the scope closed.
class DataSync {
public:
    // Items asked for per page of contacts and of conversations.
    static constexpr int kPageSize = 100;

    // Over the registered database and client, for the signed-in user.
    static DataSync create();
    // `clock` gives the times written and must outlive every run.
    explicit DataSync(UserSession session);
    DataSync(UserSession session, Clock &clock);

    // Contacts, then conversations (with the devices); stops at the first failure.
    QCoro::Task<> syncAll();
    // The contacts into `user`; unlisted users other than the signed-in one are marked deleted.
    QCoro::Task<> syncContacts();
    // Conversations and their members (with the members' user rows), then `syncUserDevices`.
    QCoro::Task<> syncConversations();
    // The same, for a look-up made to decide an event: only rows that differ from what the server
    // lists are written (a status, a name, a device's owner, a new row), the others keep their
    // times, so that a look-up that learns nothing new changes nothing stored.
    QCoro::Task<> refreshConversations();
    // The device ids of every member of the user's conversations into `user_device`. A server
    // that refuses the list is not an error: nothing is written.
    QCoro::Task<> syncUserDevices();

private:
    UserSession m_session;
    Clock *m_clock;
};

} // namespace tolvic
