/*
 * Runs the sign-in screen: edits revalidate the button, and a click checks both fields, shows
 * their errors or starts the sign-in. Edits pass through _checkLoginButton(), so the button's
 * state is computed from the same copy that is emitted. A valid click sets loading and starts a
 * detached coroutine; signIn() opens the messages or reports the failure, and finishLogin() then
 * clears loading in both cases.
 */
#include "ui/account/login_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/server_result.h"
#include "backend/utils/password.h"
#include "ui/account/email_test.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/toasts.h"

#include <QStringList>

namespace tolvic {

namespace {

const QString kSymbols = QStringLiteral("!@#$%^&*(),.?\":{}|<>");

// Both ends of the range are included and compared by code unit, so with 'A' to 'Z' an accented
// capital does not count.
bool containsAny(const QString &text, QChar from, QChar to)
{
    for (QChar c : text) {
        if (c >= from && c <= to)
            return true;
    }
    return false;
}

// Runs to its end even when the screen goes: the signed-in session moves on to the messages.
QCoro::Task<> signIn(std::shared_ptr<AuthRepository> repository, std::weak_ptr<ScreenNavigator> navigator, QString email, QString password)
{
    // Nothing is rethrown, so finishLogin() runs after a failed sign-in too and the user can try
    // again.
    std::exception_ptr failure;
    try {
        if (!repository)
            throw std::runtime_error("Signing in is not available: no sign-in service is registered");
        co_await repository->login(email, password);
        if (const std::shared_ptr<ScreenNavigator> screens = navigator.lock())
            screens->replaceAll(QStringLiteral("/messages"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(QStringLiteral("Error while logging in"), describeException(failure));
        // The toast gets the friendly wording, while the log line above keeps the full
        // description.
        showErrorToast(friendlyErrorMessage(failure));
    }
}

} // namespace

LoginViewModel::LoginViewModel(std::shared_ptr<AuthRepository> authRepository, std::shared_ptr<ScreenNavigator> navigator, QObject *parent)
    : ViewModel(parent)
    , m_authRepository(std::move(authRepository))
    , m_navigator(std::move(navigator))
{
}

LoginViewModel::~LoginViewModel() = default;

void LoginViewModel::emitState(LoginState next)
{
    tolvic::emitState(this, m_state, std::move(next), &LoginViewModel::stateChanged);
}

void LoginViewModel::emailUpdated(const QString &value)
{
    _onEmailChange(value);
}

void LoginViewModel::passwordUpdated(const QString &value)
{
    _onPasswordChange(value);
}

void LoginViewModel::loginButtonClicked()
{
    _onLoginClick();
}

void LoginViewModel::forgotPasswordClicked()
{
    _onForgotPasswordClick();
}

std::optional<QString> LoginViewModel::passwordErrorFor(const QString &password)
{
    if (isValidPassword(password))
        return std::nullopt;
    // Gathers all unmet rules instead of stopping at the first. "abc" lacks length, an uppercase
    // letter, a digit and a symbol, giving "Password must contain at least 8 characters, one
    // uppercase letter, one digit, one symbol".
    QStringList missing;
    if (password.size() < 8)
        missing << QStringLiteral("at least 8 characters");
    if (!containsAny(password, u'A', u'Z'))
        missing << QStringLiteral("one uppercase letter");
    if (!containsAny(password, u'a', u'z'))
        missing << QStringLiteral("one lowercase letter");
    if (!containsAny(password, u'0', u'9'))
        missing << QStringLiteral("one digit");
    bool symbol = false;
    for (QChar c : password)
        symbol = symbol || kSymbols.contains(c);
    if (!symbol)
        missing << QStringLiteral("one symbol");
    return QStringLiteral("Password must contain ") + missing.join(QStringLiteral(", "));
}

bool LoginViewModel::_emailValid() const
{
    return isValidEmail(m_state.email);
}

bool LoginViewModel::_passwordValid() const
{
    return isValidPassword(m_state.password);
}

void LoginViewModel::_checkLoginButton(LoginState next)
{
    // Uses next, not m_state, which still holds the text from before this edit.
    next.loginButtonEnabled = isValidEmail(next.email) && isValidPassword(next.password);
    emitState(std::move(next));
}

void LoginViewModel::_onEmailChange(const QString &value)
{
    // The empty optional is an explicit "no error", so typing removes the old message in the same
    // emission as the new text. Leaving the field out would keep the message.
    _checkLoginButton(m_state.copyWith({.email = value, .emailError = std::optional<QString>()}));
}

void LoginViewModel::_onPasswordChange(const QString &value)
{
    _checkLoginButton(m_state.copyWith({.password = value, .passwordError = std::optional<QString>()}));
}

void LoginViewModel::_onLoginClick()
{
    if (isClosed() || m_state.loading)
        return;
    // _checkEmail, then _checkPassword, each emitted on its own.
    const auto emailError =
        _emailValid() ? std::optional<QString>() : std::optional<QString>(QStringLiteral("Please enter a valid email address"));
    // Has to be emitted before the password check, whose copy starts from m_state and so carries
    // this result along. Both errors can then show after one click.
    emitState(m_state.copyWith({.emailError = emailError}));
    emitState(m_state.copyWith({.passwordError = passwordErrorFor(m_state.password)}));
    if (m_state.emailError || m_state.passwordError) {
        // The guard above let only a state with loading false through, so this normally equals the
        // current state.
        emitState(m_state.copyWith({.loading = false}));
        return;
    }
    // Blocks further clicks until finishLogin(), and comes after validation so that a rejected
    // form never shows as loading.
    emitState(m_state.copyWith({.loading = true}));
    startDetached(
        this,
        [this, repository = m_authRepository, navigator = m_navigator, email = m_state.email,
         password = m_state.password]() -> GuardedTask {
            // Uses the e-mail and password as they were at the click; later edits change m_state
            // but not this request.
            co_await signIn(repository, navigator, email, password);
            finishLogin();
        },
        QStringLiteral("Error while logging in"));
}

void LoginViewModel::finishLogin()
{
    // Changes only the loading flag of the current state, so text typed during the request is
    // kept.
    emitState(m_state.copyWith({.loading = false}));
}

void LoginViewModel::_onForgotPasswordClick()
{
    // Unlike the login click, this is not held back by loading.
    if (isClosed())
        return;
    if (const std::shared_ptr<ScreenNavigator> screens = m_navigator.lock())
        screens->open(QStringLiteral("/forgotPasswordEmail"));
}

} // namespace tolvic
