/*
 * Starts the password reset: checks the e-mail as it is typed, requests a reset code for it, and
 * on success opens the new-password step with the address as its argument. The click handler
 * raises the loading flag, then a detached coroutine makes the request and lowers the flag again
 * whether the request succeeded or failed. The request itself works on copied values and reaches
 * the navigator through a weak pointer.
 */
#include "ui/account/forgot_password_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/session/auth_repository.h"
#include "ui/account/email_test.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/toasts.h"
#include "ui/components/view_model_factory.h"

#include <QVariantMap>

namespace tolvic {

namespace {

// The new-password step's bindings look the address up under this same key.
QVariantMap emailArgument(const QString &email)
{
    QVariantMap arguments;
    arguments.insert(QStringLiteral("email"), email);
    return arguments;
}

// Runs to its end even when the screen goes: the toast and the next route still follow.
QCoro::Task<> sendResetCode(std::shared_ptr<AuthRepository> repository, std::weak_ptr<ScreenNavigator> navigator, QString email)
{
    // Holds the exception until the try block is left; reporting it here instead of rethrowing
    // lets the caller clear the loading flag.
    std::exception_ptr failure;
    try {
        const QString trimmed = email.trimmed();
        if (!repository)
            throw std::runtime_error("Password reset is not available: no sign-in service is registered");
        co_await repository->forgotPassword(trimmed);
        // Reached only when the request did not throw, so a failure leaves the user on the e-mail
        // step. With the navigator gone, nothing is opened.
        if (const std::shared_ptr<ScreenNavigator> screens = navigator.lock())
            screens->open(QStringLiteral("/forgotPasswordPasswords"), emailArgument(email));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(QStringLiteral("Error while sending password reset code"), describeException(failure));
        showErrorToast(describeException(failure));
    }
}

} // namespace

ForgotPasswordViewModel::ForgotPasswordViewModel(std::shared_ptr<AuthRepository> authRepository, std::shared_ptr<ScreenNavigator> navigator,
                                                 QObject *parent)
    : ViewModel(parent)
    , m_authRepository(std::move(authRepository))
    , m_navigator(std::move(navigator))
{
}

ForgotPasswordViewModel::~ForgotPasswordViewModel() = default;

void ForgotPasswordViewModel::emitState(ForgotPasswordState next)
{
    tolvic::emitState(this, m_state, std::move(next), &ForgotPasswordViewModel::stateChanged);
}

void ForgotPasswordViewModel::emailUpdated(const QString &value)
{
    emitState(m_state.copyWith({.email = value, .sendCodeEnabled = isValidEmail(value)}));
}

void ForgotPasswordViewModel::sendResetCodeClicked()
{
    if (isClosed() || m_state.loading)
        return;
    // Must come before the coroutine starts: until the flag is cleared, further clicks return at
    // the guard above.
    setLoading(true);
    startDetached(
        this,
        [this, repository = m_authRepository, navigator = m_navigator, email = m_state.email]() -> GuardedTask {
            co_await sendResetCode(repository, navigator, email);
            setLoading(false);
        },
        QStringLiteral("Error while sending password reset code"));
}

void ForgotPasswordViewModel::setLoading(bool loading)
{
    // Starts from the current state, so an address edited while the request was pending survives.
    emitState(m_state.copyWith({.loading = loading}));
}

void ForgotPasswordBindings::dependencies()
{
    ServiceRegistry::instance().lazyPut<ForgotPasswordViewModel>([] {
        auto &registry = ServiceRegistry::instance();
        // The repository may be null here; sendResetCode() then turns that into an error toast.
        return makeViewModel<ForgotPasswordViewModel>(registry.tryFind<AuthRepository>(), registry.find<ScreenNavigator>());
    });
}

void ForgotPasswordBindings::unbind()
{
    ServiceRegistry::instance().remove<ForgotPasswordViewModel>();
}

} // namespace tolvic
