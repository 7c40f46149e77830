/*
 * Collects the new password and its confirmation and hands them on without contacting the server.
 * Each edit recomputes sendEnabled from the fresh text and the other stored field, then emits the
 * new state. sendClicked() passes the e-mail and password as route arguments to the code step,
 * whose bindings read them back under the same keys.
 */
#include "ui/account/forgot_password_new_password_view_model.h"

#include "backend/utils/password.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/view_model_factory.h"

#include <QVariantMap>

namespace tolvic {

namespace {

// Symmetric in its arguments, so either field's handler can pass its own new text first. Two equal
// texts that fail isValidPassword still give false, as do two valid texts that differ.
bool sendable(const QString &password, const QString &confirmation)
{
    return isValidPassword(password) && isValidPassword(confirmation) && password == confirmation;
}

} // namespace

ForgotPasswordNewPasswordViewModel::ForgotPasswordNewPasswordViewModel(QString email, std::shared_ptr<ScreenNavigator> navigator,
                                                                       QObject *parent)
    : ViewModel(parent)
    , m_navigator(std::move(navigator))
{
    m_state.email = std::move(email);
}

ForgotPasswordNewPasswordViewModel::~ForgotPasswordNewPasswordViewModel() = default;

void ForgotPasswordNewPasswordViewModel::emitState(ForgotPasswordNewPasswordState next)
{
    tolvic::emitState(this, m_state, std::move(next), &ForgotPasswordNewPasswordViewModel::stateChanged);
}

void ForgotPasswordNewPasswordViewModel::newPasswordUpdated(const QString &value)
{
    // Tests the incoming value, because m_state still holds the previous text until emitState()
    // has run.
    emitState(m_state.copyWith({.newPassword = value, .sendEnabled = sendable(value, m_state.newPasswordConfirm), .loading = false}));
}

void ForgotPasswordNewPasswordViewModel::newPasswordConfirmUpdated(const QString &value)
{
    emitState(m_state.copyWith({.newPasswordConfirm = value, .sendEnabled = sendable(value, m_state.newPassword), .loading = false}));
}

void ForgotPasswordNewPasswordViewModel::sendClicked()
{
    if (isClosed())
        return;
    QVariantMap arguments;
    // These keys must match those read in ForgotPasswordCodeBindings::dependencies(); a misspelt
    // one would arrive there as an empty string, not as an error.
    arguments.insert(QStringLiteral("email"), m_state.email);
    arguments.insert(QStringLiteral("newPassword"), m_state.newPassword);
    if (const std::shared_ptr<ScreenNavigator> screens = m_navigator.lock())
        screens->open(QStringLiteral("/forgotPasswordCode"), arguments);
}

void ForgotPasswordNewPasswordBindings::dependencies()
{
    ServiceRegistry::instance().lazyPut<ForgotPasswordNewPasswordViewModel>([] {
        auto navigator = ServiceRegistry::instance().find<ScreenNavigator>();
        // Read when the factory runs, not when the route is bound.
        const QString email = navigator->getRouteArgument(QStringLiteral("email")).value_or(QString());
        return makeViewModel<ForgotPasswordNewPasswordViewModel>(email, navigator);
    });
}

void ForgotPasswordNewPasswordBindings::unbind()
{
    ServiceRegistry::instance().remove<ForgotPasswordNewPasswordViewModel>();
}

} // namespace tolvic
