#pragma once

#include "ui/components/view_model.h"
#include "ui/account/forgot_password_state.h"

#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tolvic {

class AuthRepository;
class ScreenNavigator;

// The e-mail step: asks the server for a reset code, then opens the new-password step.
class ForgotPasswordViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /forgotPasswordEmail route")
    Q_PROPERTY(tolvic::ForgotPasswordState state READ state NOTIFY stateChanged)

public:
    ForgotPasswordViewModel(std::shared_ptr<AuthRepository> authRepository, std::shared_ptr<ScreenNavigator> navigator,
                            QObject *parent = nullptr);
    ~ForgotPasswordViewModel() override;

    const ForgotPasswordState &state() const { return m_state; }

    // EmailUpdatedEvent, SendResetCodeClickedEvent.
    Q_INVOKABLE void emailUpdated(const QString &value);
    Q_INVOKABLE void sendResetCodeClicked();

    void setLoading(bool loading);

signals:
    void stateChanged();

private:
    void emitState(ForgotPasswordState next);

    std::shared_ptr<AuthRepository> m_authRepository;
    // Weak: the router owns this view model while its route is open.
    std::weak_ptr<ScreenNavigator> m_navigator;
    ForgotPasswordState m_state;
};

struct ForgotPasswordBindings {
    static void dependencies();
    static void unbind();
};

} // namespace tolvic
