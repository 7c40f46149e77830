#pragma once

#include "ui/components/view_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

class ScreenNavigator;

// The new-password step of the password reset. `loading` is never set here; equality compares
// the first four fields.
struct ForgotPasswordNewPasswordState {
    Q_GADGET
    QML_VALUE_TYPE(forgotPasswordNewPasswordState)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(QString newPassword MEMBER newPassword)
    Q_PROPERTY(QString newPasswordConfirm MEMBER newPasswordConfirm)
    Q_PROPERTY(bool sendEnabled MEMBER sendEnabled)
    Q_PROPERTY(bool loading MEMBER loading)

public:
    QString email;
    QString newPassword;
    QString newPasswordConfirm;
    bool sendEnabled = false;
    bool loading = false;

    struct Changes {
        std::optional<QString> email{};
        std::optional<QString> newPassword{};
        std::optional<QString> newPasswordConfirm{};
        std::optional<bool> sendEnabled{};
        std::optional<bool> loading{};
    };
    ForgotPasswordNewPasswordState copyWith(const Changes &changes) const
    {
        ForgotPasswordNewPasswordState next = *this;
        next.email = changes.email.value_or(email);
        next.newPassword = changes.newPassword.value_or(newPassword);
        next.newPasswordConfirm = changes.newPasswordConfirm.value_or(newPasswordConfirm);
        next.sendEnabled = changes.sendEnabled.value_or(sendEnabled);
        next.loading = changes.loading.value_or(loading);
        return next;
    }
    bool operator==(const ForgotPasswordNewPasswordState &other) const
    {
        return email == other.email && newPassword == other.newPassword && newPasswordConfirm == other.newPasswordConfirm
               && sendEnabled == other.sendEnabled;
    }
};

// Takes the new password twice; nothing is sent before the code step.
class ForgotPasswordNewPasswordViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /forgotPasswordPasswords route")
    Q_PROPERTY(tolvic::ForgotPasswordNewPasswordState state READ state NOTIFY stateChanged)

public:
    // `email` is the route argument "email", empty when missing.
    ForgotPasswordNewPasswordViewModel(QString email, std::shared_ptr<ScreenNavigator> navigator, QObject *parent = nullptr);
    ~ForgotPasswordNewPasswordViewModel() override;

    const ForgotPasswordNewPasswordState &state() const { return m_state; }

    // NewPasswordUpdatedEvent, NewPasswordConfirmUpdatedEvent, SendClickedEvent.
    Q_INVOKABLE void newPasswordUpdated(const QString &value);
    Q_INVOKABLE void newPasswordConfirmUpdated(const QString &value);
    Q_INVOKABLE void sendClicked();

signals:
    void stateChanged();

private:
    void emitState(ForgotPasswordNewPasswordState next);

    // Weak: the router owns this view model while its route is open.
    std::weak_ptr<ScreenNavigator> m_navigator;
    ForgotPasswordNewPasswordState m_state;
};

struct ForgotPasswordNewPasswordBindings {
    static void dependencies();
    static void unbind();
};

} // namespace tolvic
