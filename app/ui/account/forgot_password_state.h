/*
 * Holds an immutable-style snapshot of the e-mail step: changes are made by copying with
 * copyWith() and comparing the copy with the old state.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tolvic {

// The e-mail step of the password reset.
struct ForgotPasswordState {
    Q_GADGET
    QML_VALUE_TYPE(forgotPasswordState)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(bool sendCodeEnabled MEMBER sendCodeEnabled)
    Q_PROPERTY(bool loading MEMBER loading)

public:
    QString email;
    bool sendCodeEnabled = false;
    bool loading = false;

    // An unset field means "keep": {.loading = true} leaves the e-mail alone, while an empty
    // string given for email clears it. Designated initialisers must follow this declaration
    // order, so reordering fields breaks callers.
    struct Changes {
        std::optional<QString> email{};
        std::optional<bool> sendCodeEnabled{};
        std::optional<bool> loading{};
    };
    ForgotPasswordState copyWith(const Changes &changes) const
    {
        ForgotPasswordState next = *this;
        next.email = changes.email.value_or(email);
        next.sendCodeEnabled = changes.sendCodeEnabled.value_or(sendCodeEnabled);
        next.loading = changes.loading.value_or(loading);
        return next;
    }
    bool operator==(const ForgotPasswordState &) const = default;
};

} // namespace tolvic
