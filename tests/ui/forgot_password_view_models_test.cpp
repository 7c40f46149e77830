/*
 * Tests the three steps of the password reset without a screen or a server: the address, the new
 * password and the code. Each step's view model takes typed text, works out whether sending is
 * enabled, and passes its values on as route arguments. The first step asks for a code, the second
 * makes no server call, and the last sends address, code and password together before going to the
 * sign-in page. A fake repository records the calls and can hold or fail them, a recording
 * navigator keeps the steps, and a toast host collects the messages.
 */
#include "backend/server_exceptions.h"
#include "support/log_capture.h"
#include "ui/components/toast_host.h"
#include "ui/account/forgot_password_view_model.h"
#include "ui/account/forgot_password_code_view_model.h"
#include "ui/account/forgot_password_new_password_view_model.h"
#include "ui_fakes.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::FakeAuthRepository;
using test::RecordingNavigator;

class ResetFlowTest : public ::testing::Test {
protected:
    // The models are not given a toast host, so this one has to be made active before they act for
    // the tests to see their messages.
    void SetUp() override { toasts.makeActive(); }

    // Closing its gate holds a request so that the loading state can be seen; setting failure
    // makes the following requests fail with that exception.
    std::shared_ptr<FakeAuthRepository> auth = std::make_shared<FakeAuthRepository>();
    std::shared_ptr<RecordingNavigator> navigator = std::make_shared<RecordingNavigator>();
    ToastHost toasts;
};

TEST_F(ResetFlowTest, EmailStepEnablesSendOnlyForAValidAddress)
{
    ForgotPasswordViewModel model(auth, navigator);
    const std::pair<const char *, bool> steps[] = {
        {"ann", false}, {"ann@example.com", true}, {" ann@example.com", false}, {"ann@example.c", false}, {"ann@x.io", true}};
    for (const auto &[email, enabled] : steps) {
        model.emailUpdated(QString::fromUtf8(email));
        EXPECT_EQ(model.state().sendCodeEnabled, enabled) << email;
        EXPECT_EQ(model.state().email, QString::fromUtf8(email));
    }
}

TEST_F(ResetFlowTest, EmailStepRequestsTheCodeOnceAndHandsTheAddressOn)
{
    ForgotPasswordViewModel model(auth, navigator);
    model.emailUpdated(QStringLiteral("ann@example.com"));
    // Keeps the first request open, so that the second click arrives while loading is set and must
    // not send another one.
    auth->gate.close();
    model.sendResetCodeClicked();
    EXPECT_TRUE(model.state().loading);
    model.sendResetCodeClicked();
    ASSERT_EQ(auth->calls.size(), 1);
    EXPECT_EQ(auth->calls[0].operation, QStringLiteral("forgotPassword"));
    EXPECT_EQ(auth->calls[0].arguments, QStringList{QStringLiteral("ann@example.com")});
    // The request finishes inside this call, including the navigation, so the results can be
    // checked at once.
    auth->gate.open();
    EXPECT_FALSE(model.state().loading);
    ASSERT_EQ(navigator->steps.size(), 1);
    EXPECT_EQ(navigator->steps[0].kind, QStringLiteral("open"));
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/forgotPasswordPasswords"));
    EXPECT_EQ(navigator->steps[0].argument.toMap(), (QVariantMap{{QStringLiteral("email"), QStringLiteral("ann@example.com")}}));
}

TEST_F(ResetFlowTest, EmailStepTrimsWhatItSendsAndKeepsWhatItHandsOn)
{
    ForgotPasswordViewModel model(auth, navigator);
    // Only reachable when the screen lets a padded address through; the trimmed text is sent.
    model.emailUpdated(QStringLiteral(" ann@example.com "));
    // The click is not held back by sendCodeEnabled, which is false for a padded address.
    model.sendResetCodeClicked();
    ASSERT_EQ(auth->calls.size(), 1);
    EXPECT_EQ(auth->calls[0].arguments, QStringList{QStringLiteral("ann@example.com")});
    // The next steps get the address with its spaces. The code step trims for itself when it asks
    // for a code again.
    EXPECT_EQ(navigator->steps[0].argument.toMap().value(QStringLiteral("email")).toString(), QStringLiteral(" ann@example.com "));
}

TEST_F(ResetFlowTest, EmailStepFailureShowsTheFailureTextAndStays)
{
    test::LogCapture log;
    ForgotPasswordViewModel model(auth, navigator);
    model.emailUpdated(QStringLiteral("ann@example.com"));
    // The text of a plain exception appears in the toast unchanged, while the log line has wording
    // of its own.
    auth->failure = std::make_exception_ptr(std::runtime_error("Forgot password request not successful!"));
    model.sendResetCodeClicked();
    EXPECT_FALSE(model.state().loading);
    EXPECT_TRUE(navigator->steps.isEmpty());
    ASSERT_EQ(toasts.rowCount(), 1);
    EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Forgot password request not successful!"));
    EXPECT_TRUE(log.contains(QStringLiteral("Error while sending password reset code")));
}

// The fields keep their values from step to step, and nullptr leaves one untouched. So the third
// step compares "Secret#12" with "Secret#12" and enables sending, and the fourth changes just the
// first field and disables it again.
TEST_F(ResetFlowTest, NewPasswordStepNeedsTwoEqualValidPasswords)
{
    ForgotPasswordNewPasswordViewModel model(QStringLiteral("ann@example.com"), navigator);
    struct Step {
        const char *first;
        const char *second;
        bool enabled;
    };
    const Step steps[] = {
        {"Secret#12", nullptr, false},    {nullptr, "Secret#13", false}, {nullptr, "Secret#12", true},
        {"secret#12", nullptr, false},    {nullptr, "secret#12", false}, // equal but no upper-case letter
        {"Secret#12", "Secret#12", true},
    };
    for (const auto &step : steps) {
        if (step.first)
            model.newPasswordUpdated(QString::fromUtf8(step.first));
        if (step.second)
            model.newPasswordConfirmUpdated(QString::fromUtf8(step.second));
        EXPECT_EQ(model.state().sendEnabled, step.enabled);
        EXPECT_FALSE(model.state().loading);
    }
    model.sendClicked();
    // The password is not sent yet: it travels in the route arguments to the code step, which
    // needs it for the actual change.
    EXPECT_TRUE(auth->calls.isEmpty());
    ASSERT_EQ(navigator->steps.size(), 1);
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/forgotPasswordCode"));
    const auto arguments = navigator->steps[0].argument.toMap();
    EXPECT_EQ(arguments.value(QStringLiteral("email")).toString(), QStringLiteral("ann@example.com"));
    EXPECT_EQ(arguments.value(QStringLiteral("newPassword")).toString(), QStringLiteral("Secret#12"));
}

// Other characters are dropped before the cut, so " 12 34 " gives "1234", and "1234567" keeps its
// first six. The last case holds Arabic-Indic digits, which Unicode counts as digits but which are
// not accepted here.
TEST_F(ResetFlowTest, CodeFieldKeepsAtMostSixDigits)
{
    const std::pair<const char *, const char *> cases[] = {
        {"12a34", "1234"}, {"1234567", "123456"}, {" 12 34 ", "1234"}, {"abc", ""}, {"\u0661\u0662", ""}};
    for (const auto &[typed, kept] : cases)
        EXPECT_EQ(ForgotPasswordCodeViewModel::acceptableCode(QString::fromUtf8(typed)), QString::fromUtf8(kept)) << typed;
}

// codeUpdated() neither trims nor shortens: seven digits or a leading space disable sending.
// Cleaning the input is left to acceptableCode().
TEST_F(ResetFlowTest, CodeStepSendEnabledOnlyAtExactlySixDigits)
{
    ForgotPasswordCodeViewModel model(QStringLiteral("ann@example.com"), QStringLiteral("Secret#12"), auth, navigator);
    const std::pair<const char *, bool> steps[] = {{"12345", false},  {"123456", true}, {"1234567", false},
                                                   {"12345a", false}, {"", false},      {" 12345", false}};
    for (const auto &[code, enabled] : steps) {
        model.codeUpdated(QString::fromUtf8(code));
        EXPECT_EQ(model.state().sendEnabled, enabled) << code;
    }
}

TEST_F(ResetFlowTest, RightCodeResetsAndReplacesEverythingBySignIn)
{
    ForgotPasswordCodeViewModel model(QStringLiteral("ann@example.com"), QStringLiteral("Secret#12"), auth, navigator);
    model.codeUpdated(QStringLiteral("123456"));
    auth->gate.close();
    model.sendClicked();
    EXPECT_TRUE(model.state().loading);
    auth->gate.open();
    ASSERT_EQ(auth->calls.size(), 1);
    EXPECT_EQ(auth->calls[0].operation, QStringLiteral("changePassword"));
    // The order is address, code, new password. All three are strings, so a swap would compile and
    // show up just here.
    EXPECT_EQ(auth->calls[0].arguments,
              QStringList({QStringLiteral("ann@example.com"), QStringLiteral("123456"), QStringLiteral("Secret#12")}));
    ASSERT_EQ(toasts.rowCount(), 1);
    EXPECT_EQ(toasts.titleAt(0), QStringLiteral("Success"));
    EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Password reset successful!"));
    ASSERT_EQ(navigator->steps.size(), 1);
    // The whole stack is replaced, so going back from the sign-in page does not lead into the
    // finished reset.
    EXPECT_EQ(navigator->steps[0].kind, QStringLiteral("replaceAll"));
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/login"));
    EXPECT_FALSE(model.state().loading);
}

TEST_F(ResetFlowTest, WrongCodeGivesOneToastAndKeepsTheStep)
{
    test::LogCapture log;
    ForgotPasswordCodeViewModel model(QStringLiteral("ann@example.com"), QStringLiteral("Secret#12"), auth, navigator);
    model.codeUpdated(QStringLiteral("654321"));
    auth->failure = std::make_exception_ptr(std::runtime_error("Change password request not successful!"));
    model.sendClicked();
    ASSERT_EQ(toasts.rowCount(), 1);
    EXPECT_EQ(toasts.titleAt(0), QStringLiteral("Error"));
    EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Change password request not successful!"));
    EXPECT_TRUE(navigator->steps.isEmpty());
    // The code stays in place after a failure, so it can be corrected without typing it anew.
    EXPECT_EQ(model.state().code, QStringLiteral("654321"));
    EXPECT_FALSE(model.state().loading);
    EXPECT_TRUE(log.contains(QStringLiteral("Error while changing password")));
    // The password is part of the failed request but must not end up in the log with the error.
    EXPECT_FALSE(log.contains(QStringLiteral("Secret#12")));
}

TEST_F(ResetFlowTest, ResendAsksAgainAndStaysWithTheCodeTyped)
{
    // Two entries to start with, so that a push or a pop during the resend would change the size
    // checked below.
    navigator->stack = {{QStringLiteral("/login"), {}}, {QStringLiteral("/forgotPasswordCode"), {}}};
    ForgotPasswordCodeViewModel model(QStringLiteral(" ann@example.com"), QStringLiteral("Secret#12"), auth, navigator);
    model.codeUpdated(QStringLiteral("12"));
    auth->gate.close();
    model.resendCodeClicked();
    EXPECT_TRUE(model.state().loading);
    // Sent while the resend is still held at the gate; it must not add a second call.
    model.sendClicked();
    auth->gate.open();
    ASSERT_EQ(auth->calls.size(), 1);
    EXPECT_EQ(auth->calls[0].operation, QStringLiteral("forgotPassword"));
    EXPECT_EQ(auth->calls[0].arguments, QStringList{QStringLiteral("ann@example.com")});
    EXPECT_EQ(navigator->stack.size(), 2);
    EXPECT_EQ(model.state().code, QStringLiteral("12"));
    EXPECT_FALSE(model.state().loading);
    // A successful resend is silent, which also means that the single toast further down comes
    // from the failure.
    EXPECT_EQ(toasts.rowCount(), 0);

    // A network failure gets a leading sentence before its own text, unlike the plain exceptions
    // in the tests above.
    auth->failure = std::make_exception_ptr(NetworkException(QStringLiteral("Unable to connect to the network")));
    test::LogCapture log;
    model.resendCodeClicked();
    ASSERT_EQ(toasts.rowCount(), 1);
    EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Network error. Please try again later: Unable to connect to the network"));
    EXPECT_TRUE(log.contains(QStringLiteral("Error while sending reset code")));
    EXPECT_FALSE(model.state().loading);
}

} // namespace
} // namespace tolvic
