#pragma once

#include "ui/components/view_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

class AuthRepository;
class ScreenNavigator;

// The code step of the password reset. `email` and `password` stay as read at creation.
struct ForgotPasswordCodeState {
    Q_GADGET
    QML_VALUE_TYPE(forgotPasswordCodeState)
    Q_PROPERTY(QString code MEMBER code)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(bool sendEnabled MEMBER sendEnabled)
    Q_PROPERTY(bool loading MEMBER loading)

public:
    QString code;
    QString email;
    QString password;
    bool sendEnabled = false;
    bool loading = false;

    struct Changes {
        std::optional<QString> code{};
        std::optional<bool> sendEnabled{};
        std::optional<bool> loading{};
    };
    ForgotPasswordCodeState copyWith(const Changes &changes) const
    {
        ForgotPasswordCodeState next = *this;
        next.code = changes.code.value_or(code);
        next.sendEnabled = changes.sendEnabled.value_or(sendEnabled);
        next.loading = changes.loading.value_or(loading);
        return next;
    }
    bool operator==(const ForgotPasswordCodeState &) const = default;
};

// Sends the code with the new password; "Resend Email" asks for a new code.
class ForgotPasswordCodeViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the /forgotPasswordCode route")
    Q_PROPERTY(tolvic::ForgotPasswordCodeState state READ state NOTIFY stateChanged)

public:
    static constexpr int kCodeLength = 6;

    ForgotPasswordCodeViewModel(QString email, QString password, std::shared_ptr<AuthRepository> authRepository,
                                std::shared_ptr<ScreenNavigator> navigator, QObject *parent = nullptr);
    ~ForgotPasswordCodeViewModel() override;

    const ForgotPasswordCodeState &state() const { return m_state; }

    // CodeUpdatedEvent, SendClickedEvent, ResendCodeClickedEvent.
    Q_INVOKABLE void codeUpdated(const QString &value);
    Q_INVOKABLE void sendClicked();
    Q_INVOKABLE void resendCodeClicked();

    // What the code field keeps of typed or pasted text: its digits, at most six.
    Q_INVOKABLE static QString acceptableCode(const QString &typed);

    void setLoading(bool loading);

signals:
    void stateChanged();

private:
    void emitState(ForgotPasswordCodeState next);

    std::shared_ptr<AuthRepository> m_authRepository;
    // Weak: the router owns this view model while its route is open.
    std::weak_ptr<ScreenNavigator> m_navigator;
    ForgotPasswordCodeState m_state;
};

struct ForgotPasswordCodeBindings {
    static void dependencies();
    static void unbind();
};

} // namespace tolvic
