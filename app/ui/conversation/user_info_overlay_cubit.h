/*
 * Declares the state of a user information dialog and the view model that exposes it to QML. The
 * displayed properties are all read from one state object and share stateChanged, so a single
 * signal refreshes them together.
 */
#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"

#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

// A forward declaration is enough, since only a shared_ptr to the class is held here.
class UserRepository;

// Loading (nothing delivered yet), a user, or the message shown instead of one.
struct UserInfoOverlayState {
    // True by default, so a newly built view model reports loading until the first result or
    // failure.
    bool isLoading = true;
    std::optional<User> user;
    std::optional<QString> error;

    // Both factories end loading and fill exactly one of `user` and `error`, so the two are never
    // set together.
    static UserInfoOverlayState loaded(User user) { return UserInfoOverlayState{false, std::move(user), std::nullopt}; }
    static UserInfoOverlayState failure(QString error) { return UserInfoOverlayState{false, std::nullopt, std::move(error)}; }
    bool operator==(const UserInfoOverlayState &) const = default;
};

// The user information dialog's view model: one user's picture, name and e-mail address, kept
// live from the database while the dialog is open. `otherUserId` is fixed when it is complete.
class UserInfoOverlayCubit : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString otherUserId READ otherUserId WRITE setOtherUserId NOTIFY otherUserIdChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool hasUser READ hasUser NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QString fullName READ fullName NOTIFY stateChanged)
    Q_PROPERTY(QString email READ email NOTIFY stateChanged)
    Q_PROPERTY(QString profilePicture READ profilePicture NOTIFY stateChanged)
    Q_PROPERTY(bool hasProfilePicture READ hasProfilePicture NOTIFY stateChanged)

public:
    explicit UserInfoOverlayCubit(QObject *parent = nullptr);
    ~UserInfoOverlayCubit() override;

    void classBegin() override {}
    void componentComplete() override;

    QString otherUserId() const { return m_userId; }
    void setOtherUserId(const QString &id);
    const UserInfoOverlayState &state() const { return m_state; }

    bool isLoading() const { return m_state.isLoading; }
    bool hasUser() const { return m_state.user.has_value(); }
    // Empty both while loading and once a user is there.
    QString errorText() const { return m_state.error.value_or(QString()); }
    QString fullName() const;
    QString email() const { return m_state.user ? m_state.user->email : QString(); }
    // Empty without a user and also for a user without a picture; hasProfilePicture tells whether
    // a value is stored.
    QString profilePicture() const { return m_state.user ? m_state.user->profilePicture.value_or(QString()) : QString(); }
    bool hasProfilePicture() const { return m_state.user && m_state.user->profilePicture.has_value(); }

signals:
    void otherUserIdChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    // Cancels any earlier subscription before starting a new one.
    void watchUser();
    void setState(UserInfoOverlayState state);

    QString m_userId;
    // Set once by componentComplete; from then on setOtherUserId ignores new ids.
    bool m_complete = false;
    // Replaced as a whole through setState, so the properties never mix values of two deliveries.
    UserInfoOverlayState m_state;
    std::shared_ptr<UserRepository> m_users;
    // Its callbacks capture `this`, so onClose cancels it. As the last member it is also destroyed
    // first, before the state those callbacks write to.
    LiveQuery m_subscription;
};

} // namespace tolvic
