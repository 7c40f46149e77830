/*
 * Checks sign-in from the text rules up to the screen change. The email and password rules are
 * tested first as plain functions, then through the view model, which turns typed text into a
 * state with errors, a button and a loading flag. A fake repository and a recording navigator
 * stand at its two ends, and the repository's gate holds a sign-in open so that the state in
 * between can be seen. Failures must end in the active toast host, and the last test covers toasts
 * when there is none.
 */
#include "backend/server_exceptions.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "ui/account/email_test.h"
#include "ui/components/toast_host.h"
#include "ui/components/toasts.h"
#include "ui/account/login_view_model.h"
#include "ui_fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::FakeAuthRepository;
using test::RecordingNavigator;

// Meets all the password rules: nine characters with an uppercase letter, lowercase letters,
// digits and a symbol.
const QString kGoodPassword = QStringLiteral("Secret#12");
const QString kGoodEmail = QStringLiteral("ann@example.com");

TEST(EmailTest, AcceptsAndRefusesAsThePatternSays)
{
    struct Case {
        const char *text;
        bool valid;
    };
    // Spaces around the address are refused, not trimmed. The final newline has its own case
    // because `$` in a Perl-style pattern also matches just before one. A last label of one letter
    // fails where "co" passes, and a bracketed address takes at most three digits in its first
    // number here.
    const Case cases[] = {
        {"ann@example.com", true},
        {"ann.lee@mail.example.co", true},
        {"\"any text\"@example.com", true},
        {"ann@[10.0.0.1]", true},
        {"ann@[1000.0.0.1]", false},
        {" ann@example.com", false},
        {"ann@example.com ", false},
        {"ann@example.com\n", false},
        {"ann@example.c", false},
        {"ann@example", false},
        {"ann..lee@example.com", false},
        {".ann@example.com", false},
        {"an<n@example.com", false},
        {"ann@exa_mple.com", false},
        {"ann@ex-ample.com", true},
        {"ann\u00a0lee@example.com", false},
        {"", false},
        {"@example.com", false},
        {"ANN@EXAMPLE.COM", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isValidEmail(QString::fromUtf8(c.text)), c.valid) << c.text;
}

TEST(LoginPasswordRules, ListsTheMissingRulesInOrder)
{
    struct Case {
        const char *password;
        const char *error; // nullptr: valid
    };
    // Missing rules are listed in a fixed order: length, uppercase, lowercase, digit, symbol.
    // "abc" has its lowercase letter, so that rule is left out. In the last case the five umlauts
    // and "#12" make eight characters, enough for the length, yet the umlauts count neither as
    // uppercase nor as lowercase letters.
    const Case cases[] = {
        {"Secret#12", nullptr},
        {"abc", "Password must contain at least 8 characters, one uppercase letter, one digit, one symbol"},
        {"", "Password must contain at least 8 characters, one uppercase letter, one lowercase letter, one digit, one symbol"},
        {"Secret123", "Password must contain one symbol"},
        {"Secre#1", "Password must contain at least 8 characters"},
        {"secret#12", "Password must contain one uppercase letter"},
        {"SECRET#12", "Password must contain one lowercase letter"},
        {"Secret#ab", "Password must contain one digit"},
        {"Secret|12", nullptr},
        {"\u00c4\u00e4\u00e4\u00e4\u00e4#12", "Password must contain one uppercase letter, one lowercase letter"},
    };
    for (const auto &c : cases) {
        const auto error = LoginViewModel::passwordErrorFor(QString::fromUtf8(c.password));
        // A valid password gives no value at all, which is not the same as an empty text.
        if (c.error)
            EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.password;
        else
            EXPECT_FALSE(error.has_value()) << c.password;
    }
}

class LoginViewModelTest : public ::testing::Test {
protected:
    // showErrorToast() takes no host, so this one has to be active for the tests to see its
    // toasts.
    void SetUp() override { toasts.makeActive(); }

    // A second call destroys the model before it, so a reference from an earlier call must not be
    // used again. The repository and navigator are shared and keep their records.
    LoginViewModel &make()
    {
        viewModel = std::make_unique<LoginViewModel>(auth, navigator);
        return *viewModel;
    }

    std::shared_ptr<FakeAuthRepository> auth = std::make_shared<FakeAuthRepository>();
    std::shared_ptr<RecordingNavigator> navigator = std::make_shared<RecordingNavigator>();
    ToastHost toasts;
    std::unique_ptr<LoginViewModel> viewModel;
};

TEST_F(LoginViewModelTest, ButtonFollowsBothTests)
{
    struct Step {
        const char *email; // nullptr: unchanged
        const char *password;
        bool enabled;
    };
    const Step steps[] = {
        {"ann@example.com", nullptr, false}, {nullptr, "Secret#12", true},         {nullptr, "Secret12", false}, // symbol deleted
        {nullptr, "Secret#12", true},        {nullptr, "Secret#1", true},                                        // still 8
        {nullptr, "ecret#1", false},                                                                             // 7 left
        {nullptr, "Secret#1", true},         {" ann@example.com", nullptr, false}, {"ann@example.com ", nullptr, false},
        {"ann@example.c", nullptr, false},   {"ann@[10.0.0.1]", nullptr, true},
    };
    auto &model = make();
    for (const auto &step : steps) {
        if (step.email)
            model.emailUpdated(QString::fromUtf8(step.email));
        if (step.password)
            model.passwordUpdated(QString::fromUtf8(step.password));
        EXPECT_EQ(model.state().loginButtonEnabled, step.enabled) << (step.email ? step.email : step.password);
    }
    EXPECT_EQ(model.state().email, QStringLiteral("ann@[10.0.0.1]"));
    EXPECT_EQ(model.state().password, QStringLiteral("Secret#1"));
}

TEST_F(LoginViewModelTest, EqualStatesAreNotEmittedAgain)
{
    auto &model = make();
    QSignalSpy spy(&model, &LoginViewModel::stateChanged);
    // The first call changes the state and signals. The second leads to an equal state and stays
    // silent.
    model.emailUpdated(QStringLiteral("a"));
    model.emailUpdated(QStringLiteral("a"));
    EXPECT_EQ(spy.count(), 1);
    model.close();
    // After close() an update is dropped: no signal, and the state keeps "a".
    model.emailUpdated(QStringLiteral("b"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(model.state().email, QStringLiteral("a"));
}

TEST_F(LoginViewModelTest, InvalidEmailSetsOnlyItsErrorAndSendsNothing)
{
    auto &model = make();
    model.emailUpdated(QStringLiteral("ann@example"));
    model.passwordUpdated(kGoodPassword);
    // The button is disabled for this email, but the click is checked again by the model itself,
    // so nothing is sent even if one gets through.
    model.loginButtonClicked();
    EXPECT_EQ(model.state().emailError, QStringLiteral("Please enter a valid email address"));
    EXPECT_FALSE(model.state().passwordError.has_value());
    EXPECT_FALSE(model.state().loading);
    EXPECT_TRUE(auth->calls.isEmpty());
    EXPECT_TRUE(navigator->steps.isEmpty());
}

TEST_F(LoginViewModelTest, EachFieldClearsOnlyItsOwnError)
{
    auto &model = make();
    model.emailUpdated(QStringLiteral("x"));
    model.passwordUpdated(QStringLiteral("abc"));
    // The errors appear with the click, not while typing.
    model.loginButtonClicked();
    ASSERT_TRUE(model.state().emailError && model.state().passwordError);
    EXPECT_EQ(*model.state().passwordError,
              QStringLiteral("Password must contain at least 8 characters, one uppercase letter, one digit, one symbol"));

    // "xy" is no valid email either. An edit clears the field's error without testing the new
    // text, and the other field's error stays.
    model.emailUpdated(QStringLiteral("xy"));
    EXPECT_FALSE(model.state().emailError.has_value());
    EXPECT_TRUE(model.state().passwordError.has_value());

    // Clicking again brings the email error back, so that the same can be checked from the
    // password's side.
    model.loginButtonClicked();
    model.passwordUpdated(QStringLiteral("abcd"));
    EXPECT_FALSE(model.state().passwordError.has_value());
    EXPECT_TRUE(model.state().emailError.has_value());
}

TEST_F(LoginViewModelTest, SuccessSendsTheTextsAsTypedAndOpensMessages)
{
    auto &model = make();
    // A quoted name with a space is valid and would show any trimming or rewriting on the way to
    // the repository.
    const QString email = QStringLiteral("\"odd name\"@example.com");
    model.emailUpdated(email);
    model.passwordUpdated(kGoodPassword);
    // Holds the sign-in open, so that the loading state and the second click can be checked before
    // the answer.
    auth->gate.close();
    model.loginButtonClicked();

    EXPECT_TRUE(model.state().loading);
    ASSERT_EQ(auth->calls.size(), 1);
    EXPECT_EQ(auth->calls[0].operation, QStringLiteral("login"));
    EXPECT_EQ(auth->calls[0].arguments, QStringList({email, kGoodPassword}));
    // A second click while signing in starts nothing.
    model.loginButtonClicked();
    EXPECT_EQ(auth->calls.size(), 1);
    EXPECT_TRUE(navigator->steps.isEmpty());

    auth->gate.open();
    ASSERT_EQ(navigator->steps.size(), 1);
    // The whole route stack is replaced, unlike the forgotten password step, which is opened on
    // top.
    EXPECT_EQ(navigator->steps[0].kind, QStringLiteral("replaceAll"));
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/messages"));
    EXPECT_FALSE(navigator->steps[0].argument.isValid());
    EXPECT_FALSE(model.state().loading);
    EXPECT_EQ(toasts.rowCount(), 0);
}

TEST_F(LoginViewModelTest, FailuresShowOneFriendlyToastAndEnableTheFormAgain)
{
    struct Case {
        std::exception_ptr failure;
        QString toast;
    };
    // The second case is a plain runtime_error, so its text decides that it is shown as a
    // connection problem. The other two messages appear word for word, markup included.
    const Case cases[] = {
        {std::make_exception_ptr(NetworkException(QStringLiteral("host down"))),
         QStringLiteral("No internet connection. Please check your connection and try again.")},
        {std::make_exception_ptr(std::runtime_error("Connection refused by peer")),
         QStringLiteral("No internet connection. Please check your connection and try again.")},
        {std::make_exception_ptr(GraphQLException(QStringLiteral("Invalid credentials <b>x</b>"))),
         QStringLiteral("Invalid credentials <b>x</b>")},
        {std::make_exception_ptr(std::runtime_error("Something else")), QStringLiteral("Something else")},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so that an earlier failure's log line cannot satisfy the
        // check below.
        test::LogCapture log;
        // Two cases give the same text: a toast still on screen would take the second in.
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.data(toasts.index(0), ToastHost::IdRole).toInt());
        // The loop above has emptied the host, so this is 0 and the new toast is expected at row
        // 0.
        auto before = toasts.rowCount();
        auto &model = make();
        model.emailUpdated(kGoodEmail);
        model.passwordUpdated(kGoodPassword);
        auth->failure = c.failure;
        // The repository is shared by all cases and the last one left its gate open, so it is
        // closed again to see the loading state.
        auth->gate.close();
        model.loginButtonClicked();
        EXPECT_TRUE(model.state().loading);
        auth->gate.open();
        EXPECT_FALSE(model.state().loading);
        // The typed texts survive the failure, so the user can try again at once.
        EXPECT_EQ(model.state().email, kGoodEmail);
        EXPECT_TRUE(model.state().loginButtonEnabled);
        ASSERT_EQ(toasts.rowCount(), before + 1);
        EXPECT_EQ(toasts.titleAt(before), QStringLiteral("Error"));
        EXPECT_EQ(toasts.messageAt(before), c.toast);
        EXPECT_TRUE(log.contains(QStringLiteral("Error while logging in")));
        // The failure is logged, but the password must not get into the log with it.
        EXPECT_FALSE(log.contains(kGoodPassword));
        EXPECT_TRUE(navigator->steps.isEmpty());
    }
}

TEST_F(LoginViewModelTest, ViewModelGoneBeforeTheAnswerIsNotTouched)
{
    auto &model = make();
    model.emailUpdated(kGoodEmail);
    model.passwordUpdated(kGoodPassword);
    auth->gate.close();
    model.loginButtonClicked();
    // Destroys the model while its sign-in waits at the gate. `model` refers to nothing from here
    // on.
    viewModel.reset();
    auth->gate.open();
    // The sign-in still runs to its end and opens the messages, so that last step must not depend
    // on the model being alive.
    ASSERT_EQ(navigator->steps.size(), 1);
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/messages"));
}

TEST_F(LoginViewModelTest, ForgotPasswordOpensTheEmailStepOnTop)
{
    auto &model = make();
    model.emailUpdated(kGoodEmail);
    model.forgotPasswordClicked();
    ASSERT_EQ(navigator->steps.size(), 1);
    EXPECT_EQ(navigator->steps[0].kind, QStringLiteral("open"));
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/forgotPasswordEmail"));
    // The typed email is not handed on to the next screen.
    EXPECT_FALSE(navigator->steps[0].argument.isValid());
}

TEST(Toasts, WithoutAHostOnlyLogAWarning)
{
    test::LogCapture log;
    {
        // The host becomes active and is destroyed at the end of the block, so this covers an
        // active host that has gone, not just one that was never set.
        ToastHost host;
        host.makeActive();
    }
    showErrorToast(QStringLiteral("x"));
    showSuccessToast(QStringLiteral("y"));
    const auto warnings = log.at(LogLevel::warning);
    // Both calls return normally and leave one warning each, in call order.
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_EQ(warnings[0].message, QStringLiteral("Unable to show error toast: no active app context."));
    EXPECT_EQ(warnings[1].message, QStringLiteral("Unable to show success toast: no active app context."));
}

} // namespace
} // namespace tolvic
