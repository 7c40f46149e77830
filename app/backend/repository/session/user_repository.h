#pragma once

#include "backend/database/database.h"
#include "backend/repository/select_query.h"
#include "backend/repository/session/user_session.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tolvic {

class Clock;

// Users and devices of the signed-in user's database, and the changes a user makes to their own
// row: the profile picture and the face data.
class UserRepository {
public:
    virtual ~UserRepository() = default;

    // The user with that id (zero or one row).
    virtual SelectQuery<User> getUser(QString userId) = 0;
    // The contacts: users with ContactStatus added and not deleted, by first name.
    virtual SelectQuery<User> getAllUsers() = 0;
    // The first `limit` of those contacts in the order the contact list shows them (ContactOrder),
    // read through the index kept in that order: no read of the others.
    virtual SelectQuery<User> getFirstUsers(int limit) = 0;
    // At most one member of the conversation other than the signed-in user (any one of a group).
    virtual SelectQuery<User> getOtherUserInConversation(QString conversationId) = 0;
    // The ids of the user's devices that are not deleted, the most recently updated first.
    virtual QCoro::Task<QStringList> getActiveDeviceIdsForUser(QString userId) = 0;
    // The signed-in user's row (none while it is missing), again after every change; signed out:
    // one none, then nothing.
    virtual LiveQuery watchCurrentUser(std::function<void(std::optional<User>)> onData, Database::ErrorHandler onError = {}) = 0;
    // Uploads the picture to the blob store and keeps its blob id in the signed-in user's row.
    virtual QCoro::Task<> updateUserProfilePicture(QByteArray bytes) = 0;
    // Fails with "No logged in user found." when nobody is signed in.
    virtual QCoro::Task<> updateCurrentUserFaceData(QString faceData) = 0;
    virtual QCoro::Task<> clearCurrentUserFaceRegistrationData() = 0;
};

// Bound to one sign-in: reads and writes that sign-in's database and talks through its client.
// Once the sign-in has ended (its scope closed) it counts as signed out.
class UserRepositoryImpl final : public UserRepository {
public:
    explicit UserRepositoryImpl(UserSession session);
    // `clock` gives the update times and must outlive the repository.
    UserRepositoryImpl(UserSession session, Clock &clock);

    SelectQuery<User> getUser(QString userId) override;
    SelectQuery<User> getAllUsers() override;
    SelectQuery<User> getFirstUsers(int limit) override;
    SelectQuery<User> getOtherUserInConversation(QString conversationId) override;
    QCoro::Task<QStringList> getActiveDeviceIdsForUser(QString userId) override;
    LiveQuery watchCurrentUser(std::function<void(std::optional<User>)> onData, Database::ErrorHandler onError = {}) override;
    QCoro::Task<> updateUserProfilePicture(QByteArray bytes) override;
    QCoro::Task<> updateCurrentUserFaceData(QString faceData) override;
    QCoro::Task<> clearCurrentUserFaceRegistrationData() override;

private:
    bool isSignedIn() const;
    static QCoro::Task<> setFaceData(UserSession session, Clock *clock, std::optional<QString> faceData);

    UserSession m_session;
    Clock *m_clock;
};

} // namespace tolvic
