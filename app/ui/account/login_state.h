#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tolvic {

// What the sign-in screen shows. Compared field by field; an equal state is not emitted again.
struct LoginState {
    Q_GADGET
    QML_VALUE_TYPE(loginState)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(QString password MEMBER password)
    Q_PROPERTY(bool loginButtonEnabled MEMBER loginButtonEnabled)
    Q_PROPERTY(bool loading MEMBER loading)
    // The error lines as texts, empty when there is none.
    Q_PROPERTY(QString emailError READ emailErrorText)
    Q_PROPERTY(QString passwordError READ passwordErrorText)

public:
    QString email;
    QString password;
    bool loginButtonEnabled = false;
    bool loading = false;
    std::optional<QString> emailError;
    std::optional<QString> passwordError;

    // Fields not given keep their value; for the error lines an explicit none clears the error.
    struct Changes {
        std::optional<QString> email{};
        std::optional<QString> password{};
        std::optional<bool> loginButtonEnabled{};
        std::optional<bool> loading{};
        std::optional<std::optional<QString>> emailError{};
        std::optional<std::optional<QString>> passwordError{};
    };
    LoginState copyWith(const Changes &changes) const;

    QString emailErrorText() const { return emailError.value_or(QString()); }
    QString passwordErrorText() const { return passwordError.value_or(QString()); }

    bool operator==(const LoginState &) const = default;
};

} // namespace tolvic
