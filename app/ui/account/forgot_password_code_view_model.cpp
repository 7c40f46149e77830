/*
 * Finishes the password reset: takes the code the user types, sends it with the e-mail and new
 * password brought by the route, and goes to the login screen on success. Edits and clicks build a
 * changed copy of m_state and pass it through emitState(), which is given the signal the page
 * listens to. Sending and resending run as detached coroutines on values copied at the click, and
 * share one loading flag, so neither starts while the other is pending. dependencies() has to run
 * before the view model is requested, since its factory supplies the route arguments.
 */
#include "ui/account/forgot_password_code_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/session/auth_repository.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/toasts.h"
#include "ui/components/view_model_factory.h"

#include <QRegularExpression>

namespace tolvic {

namespace {

// Each runs to its end even when the screen goes: the toast and the next route still follow.
QCoro::Task<> changePassword(std::shared_ptr<AuthRepository> repository, std::weak_ptr<ScreenNavigator> navigator, QString email,
                             QString code, QString password)
{
    // A failure is kept here and reported after the try block, so it does not reach the caller,
    // which still goes on to setLoading(false).
    std::exception_ptr failure;
    try {
        const QString trimmedCode = code.trimmed();
        // Thrown inside the try, so a null repository ends in the same log entry and toast as a
        // failed request.
        if (!repository)
            throw std::runtime_error("Password reset is not available: no sign-in service is registered");
        co_await repository->changePassword(email, trimmedCode, password);
        showSuccessToast(QStringLiteral("Password reset successful!"));
        // Locked only after the reply, so a pending request does not keep the navigator alive; if
        // it is gone by then, the route change is skipped.
        if (const std::shared_ptr<ScreenNavigator> screens = navigator.lock())
            screens->replaceAll(QStringLiteral("/login"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(QStringLiteral("Error while changing password"), describeException(failure));
        showErrorToast(describeException(failure));
    }
}

QCoro::Task<> resendCode(std::shared_ptr<AuthRepository> repository, std::weak_ptr<ScreenNavigator> navigator, QString email)
{
    std::exception_ptr failure;
    try {
        const QString trimmed = email.trimmed();
        if (!repository)
            throw std::runtime_error("Password reset is not available: no sign-in service is registered");
        co_await repository->forgotPassword(trimmed);
        // The code step is the current route, so this keeps the screen as it is.
        if (const std::shared_ptr<ScreenNavigator> screens = navigator.lock())
            screens->open(QStringLiteral("/forgotPasswordCode"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(QStringLiteral("Error while sending reset code"), describeException(failure));
        showErrorToast(describeException(failure));
    }
}

} // namespace

ForgotPasswordCodeViewModel::ForgotPasswordCodeViewModel(QString email, QString password, std::shared_ptr<AuthRepository> authRepository,
                                                         std::shared_ptr<ScreenNavigator> navigator, QObject *parent)
    : ViewModel(parent)
    , m_authRepository(std::move(authRepository))
    , m_navigator(std::move(navigator))
{
    m_state.email = std::move(email);
    m_state.password = std::move(password);
}

ForgotPasswordCodeViewModel::~ForgotPasswordCodeViewModel() = default;

void ForgotPasswordCodeViewModel::emitState(ForgotPasswordCodeState next)
{
    // The namespace is needed: a plain emitState would find this one-argument member instead of
    // the shared function.
    tolvic::emitState(this, m_state, std::move(next), &ForgotPasswordCodeViewModel::stateChanged);
}

QString ForgotPasswordCodeViewModel::acceptableCode(const QString &typed)
{
    // Only ASCII digits count, and those past the sixth are dropped: "12 34-5678" gives "123456",
    // and text without digits gives an empty string.
    QString digits;
    for (QChar c : typed) {
        if (c >= u'0' && c <= u'9' && digits.size() < kCodeLength)
            digits.append(c);
    }
    return digits;
}

void ForgotPasswordCodeViewModel::codeUpdated(const QString &value)
{
    static const QRegularExpression digitsOnly(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    // The digit test runs on the untrimmed value, so exactly six digits and nothing else enable
    // sending: "123456" passes, "12345" is too short, and " 123456" has six characters after
    // trimming but fails on the space.
    const bool enabled = value.trimmed().size() == kCodeLength && digitsOnly.match(value).hasMatch();
    emitState(m_state.copyWith({.code = value, .sendEnabled = enabled}));
}

void ForgotPasswordCodeViewModel::sendClicked()
{
    if (isClosed() || m_state.loading)
        return;
    // Set before the coroutine starts, so a second click meets the guard above.
    setLoading(true);
    startDetached(
        this,
        [this, repository = m_authRepository, navigator = m_navigator, email = m_state.email, code = m_state.code,
         password = m_state.password]() -> GuardedTask {
            // The request works on copies and never touches the view model; only the line after it
            // does.
            co_await changePassword(repository, navigator, email, code, password);
            setLoading(false);
        },
        QStringLiteral("Error while changing password"));
}

void ForgotPasswordCodeViewModel::resendCodeClicked()
{
    if (isClosed() || m_state.loading)
        return;
    // The same flag as in sendClicked(), so a resend also blocks sending until it ends.
    setLoading(true);
    startDetached(
        this,
        [this, repository = m_authRepository, navigator = m_navigator, email = m_state.email]() -> GuardedTask {
            co_await resendCode(repository, navigator, email);
            setLoading(false);
        },
        QStringLiteral("Error while sending reset code"));
}

void ForgotPasswordCodeViewModel::setLoading(bool loading)
{
    // Copies the state as it is now, so a code edited during a request is kept when loading is
    // cleared.
    emitState(m_state.copyWith({.loading = loading}));
}

void ForgotPasswordCodeBindings::dependencies()
{
    ServiceRegistry::instance().lazyPut<ForgotPasswordCodeViewModel>([] {
        auto &registry = ServiceRegistry::instance();
        // Dereferenced at once, so a ScreenNavigator must be registered before this factory runs;
        // a null AuthRepository is accepted and only reported when a request is made.
        auto navigator = registry.find<ScreenNavigator>();
        const QString email = navigator->getRouteArgument(QStringLiteral("email")).value_or(QString());
        const QString password = navigator->getRouteArgument(QStringLiteral("newPassword")).value_or(QString());
        return makeViewModel<ForgotPasswordCodeViewModel>(email, password, registry.tryFind<AuthRepository>(), navigator);
    });
}

void ForgotPasswordCodeBindings::unbind()
{
    ServiceRegistry::instance().remove<ForgotPasswordCodeViewModel>();
}

} // namespace tolvic
