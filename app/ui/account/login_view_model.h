#pragma once

#include "ui/components/view_model.h"
#include "ui/account/login_state.h"

#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

class AuthRepository;
class ScreenNavigator;

// The sign-in screen's events and state. Validation happens here; the screen only binds.
class LoginViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /login route")
    Q_PROPERTY(tolvic::LoginState state READ state NOTIFY stateChanged)

public:
    LoginViewModel(std::shared_ptr<AuthRepository> authRepository, std::shared_ptr<ScreenNavigator> navigator, QObject *parent = nullptr);
    ~LoginViewModel() override;

    const LoginState &state() const { return m_state; }

    // EmailUpdatedEvent, PasswordUpdatedEvent, LoginButtonClickedEvent, ForgotPasswordClickedEvent.
    Q_INVOKABLE void emailUpdated(const QString &value);
    Q_INVOKABLE void passwordUpdated(const QString &value);
    Q_INVOKABLE void loginButtonClicked();
    Q_INVOKABLE void forgotPasswordClicked();

    // "Password must contain " and the rules `password` misses; none when it passes.
    static std::optional<QString> passwordErrorFor(const QString &password);

    // Used by the sign-in task once it has finished.
    void finishLogin();

signals:
    void stateChanged();

private:
    void emitState(LoginState next);
    void _onEmailChange(const QString &value);
    void _onPasswordChange(const QString &value);
    void _onLoginClick();
    void _onForgotPasswordClick();
    bool _emailValid() const;
    bool _passwordValid() const;
    void _checkLoginButton(LoginState next);

    std::shared_ptr<AuthRepository> m_authRepository;
    // Weak: the router owns this view model while its route is open.
    std::weak_ptr<ScreenNavigator> m_navigator;
    LoginState m_state;
};

} // namespace tolvic
