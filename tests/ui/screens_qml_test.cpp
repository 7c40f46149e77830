/*
 * Loads the program's QML pages into test windows and checks what a user would see, reach with the
 * keyboard or have read out. ScreensTest gives each test an emptied service registry with a fake
 * sign-in service; RootViewTest adds an update service for the tests that run the whole root
 * window. Tests act through key events or view-model calls, and close a gate to hold an answer
 * back and look at the state in between. They let the window settle before checking, since
 * bindings and coroutines finish in the event loop. The helpers read a control's look from its
 * tree of items, not from the view model.
 */
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/components/toast_host.h"
#include "ui/components/toasts.h"
#include "ui/account/forgot_password_view_model.h"
#include "ui/account/forgot_password_code_view_model.h"
#include "ui/account/forgot_password_new_password_view_model.h"
#include "ui/account/login_view_model.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"
#include "backend/async/clock.h"
#include "ui_fakes.h"

#include "ui/components/avatar_loader.h"

#include <QAccessible>
#include <QAccessible>
#include <QBuffer>
#include <QImage>
#include <QQmlContext>
#include <QQmlExpression>
#include <QTest>

#include <atomic>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::ScreenUnderTest;

// A Text item left to detect its format would draw this as an image and bold type. It is used as
// typed input and as server text, and has to appear letter by letter. It holds only Latin
// characters, so type() can enter it.
const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");
// 600 is the widest window that still has one pane; the tests below use 601 for the first width
// with two.
const QSize kSmall(600, 600);
const QSize kLarge(1280, 720);

QString page(const char *module, const char *file)
{
    return QStringLiteral("qrc:/qt/qml/Tolvic/%1/%2.qml").arg(QString::fromLatin1(module), QString::fromLatin1(file));
}

// A screen must load cleanly: no QML error or warning, nothing drawn as markup, every control named.
void expectClean(const ScreenUnderTest &screen, const test::QtWarningCapture &warnings, const QString &what)
{
    // A failed ASSERT leaves this helper, not the calling test. It comes first because the checks
    // after it walk the items of a screen that has loaded.
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(what) << ": " << qPrintable(screen.error());
    // The capture has to be created before the screen, or warnings given while the page loads
    // would not be counted.
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n')) << qPrintable(what);
    EXPECT_TRUE(test::richTextItems(screen.root()).isEmpty())
        << qPrintable(test::richTextItems(screen.root()).join(u'\n')) << qPrintable(what);
    EXPECT_TRUE(test::controlsWithoutAccessibleName(screen.root()).isEmpty())
        << qPrintable(test::controlsWithoutAccessibleName(screen.root()).join(u'\n')) << qPrintable(what);
}

// Types into the field of the item named `name` as a user would, so its change handlers run.
void type(ScreenUnderTest &screen, const QString &name, const QString &text)
{
    QQuickItem *field = screen.find(name);
    ASSERT_NE(field, nullptr) << qPrintable(name);
    QQuickItem *input = nullptr;
    // The named item is a control built around the real input, and the keys must go to the latter.
    // It is found by class name because QQuickTextInput is private to Qt.
    for (auto *item : test::allItems(field)) {
        if (item->inherits("QQuickTextInput")) {
            input = item;
            break;
        }
    }
    ASSERT_NE(input, nullptr);
    // Key clicks are sent to the window, which passes them to the item with active focus.
    input->forceActiveFocus();
    for (QChar c : text)
        QTest::keyClick(screen.window(), c.toLatin1());
    test::settle(screen.window());
}

// The common ground of the screen tests. The registry and the palette are global, so both are put
// back after each test, even when a failed ASSERT has ended the test early.
class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().reset(true);
        ServiceRegistry::instance().put<AuthRepository>(auth);
        // Makes this host the one that collects toasts, so that a test can read a message with
        // messageAt without drawing it.
        toasts.makeActive();
    }
    void TearDown() override
    {
        test::useDarkPalette(std::nullopt);
        ServiceRegistry::instance().reset(true);
    }

    // The view models share these two objects with the test, which sets answers and failures on
    // them and reads the recorded calls and navigation steps afterwards.
    std::shared_ptr<test::FakeAuthRepository> auth = std::make_shared<test::FakeAuthRepository>();
    std::shared_ptr<test::RecordingNavigator> navigator = std::make_shared<test::RecordingNavigator>();
    ToastHost toasts;
};

// Loads four pages in two palettes and two sizes, 16 loads in all, with markup in the fields that
// take free text. A page has to survive both the load and the input without a warning.
TEST_F(ScreensTest, AccountScreensLoadCleanAtBothSizesLightAndDark)
{
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        for (QSize size : {kSmall, kLarge}) {
            const QString what = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
            {
                test::QtWarningCapture warnings;
                LoginViewModel model(auth, navigator);
                // The page gets a bare pointer to the model. The model is declared first and so
                // destroyed last, which keeps it alive as long as the bindings that read it.
                ScreenUnderTest screen(page("Account", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, size);
                type(screen, QStringLiteral("emailField"), kHostile);
                type(screen, QStringLiteral("passwordField"), kHostile);
                model.loginButtonClicked(); // both error lines shown
                test::settle(screen.window());
                EXPECT_TRUE(test::shows(screen.root(), QStringLiteral("Please enter a valid email address")));
                // The text must arrive exactly as typed: markup is neither stripped nor escaped on
                // its way to the model.
                EXPECT_EQ(model.state().email, kHostile);
                expectClean(screen, warnings, QStringLiteral("login ") + what);
            }
            {
                test::QtWarningCapture warnings;
                ForgotPasswordViewModel model(auth, navigator);
                ScreenUnderTest screen(page("Account", "ForgotPasswordRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}},
                                       size);
                type(screen, QStringLiteral("emailField"), kHostile);
                EXPECT_EQ(model.state().email, kHostile);
                expectClean(screen, warnings, QStringLiteral("e-mail step ") + what);
            }
            {
                test::QtWarningCapture warnings;
                // The first argument is the e-mail address carried over from the step before; here
                // it holds markup, in case the page shows it.
                ForgotPasswordNewPasswordViewModel model(kHostile, navigator);
                ScreenUnderTest screen(page("Account", "ForgotPasswordNewPasswordRoute"),
                                       {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, size);
                type(screen, QStringLiteral("newPasswordField"), QStringLiteral("Secret#12"));
                type(screen, QStringLiteral("confirmPasswordField"), QStringLiteral("Secret#12"));
                // "Send" needs an acceptable password entered twice the same. The model and the
                // button are checked separately, so a broken binding between them is noticed.
                EXPECT_TRUE(model.state().sendEnabled);
                EXPECT_TRUE(screen.find(QStringLiteral("sendButton"))->isEnabled());
                expectClean(screen, warnings, QStringLiteral("new-password step ") + what);
            }
            {
                test::QtWarningCapture warnings;
                ForgotPasswordCodeViewModel model(kHostile, kHostile, auth, navigator);
                ScreenUnderTest screen(page("Account", "ForgotPasswordCodeRoute"),
                                       {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, size);
                // Letters are dropped and the digits end at six: "12a3b4567" leaves 1234567, of
                // which 123456 is kept, and the counter reads 6/6.
                type(screen, QStringLiteral("codeField"), QStringLiteral("12a3b4567"));
                EXPECT_EQ(model.state().code, QStringLiteral("123456"));
                EXPECT_TRUE(model.state().sendEnabled);
                EXPECT_TRUE(test::shows(screen.root(), QStringLiteral("6/6")));
                expectClean(screen, warnings, QStringLiteral("code step ") + what);
            }
        }
    }
}

// Follows one failing sign-in from the keyboard: the button is disabled with an address alone,
// enabled once the password is there, everything is disabled during the request and enabled again
// after it.
TEST_F(ScreensTest, ControlsAreDisabledWhileSigningInAndEnterSubmits)
{
    test::QtWarningCapture warnings;
    LoginViewModel model(auth, navigator);
    ScreenUnderTest screen(page("Account", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, kLarge);
    type(screen, QStringLiteral("emailField"), QStringLiteral("ann@example.com"));
    auto *button = screen.find(QStringLiteral("loginButton"));
    EXPECT_FALSE(button->isEnabled());
    type(screen, QStringLiteral("passwordField"), QStringLiteral("Secret#12"));
    EXPECT_TRUE(button->isEnabled());

    // The closed gate holds back the fake's answer, so the state during the request lasts until
    // the test opens it. The failure is set now and arrives after that.
    auth->gate.close();
    auth->failure = std::make_exception_ptr(GraphQLException(kHostile));
    // The password field still has the focus from type(), so this is Enter pressed in a field and
    // not a click on the button.
    QTest::keyClick(screen.window(), Qt::Key_Return);
    test::settle(screen.window());
    // Exactly one request: Enter must not submit twice. It is an ASSERT because the checks below
    // make sense only while a request is running.
    ASSERT_EQ(auth->calls.size(), 1);
    for (const char *name : {"emailField", "passwordField", "forgotPasswordButton", "loginButton"})
        EXPECT_FALSE(screen.find(QString::fromLatin1(name))->isEnabled()) << name;
    auth->gate.open();
    test::settle(screen.window());
    for (const char *name : {"emailField", "passwordField", "forgotPasswordButton", "loginButton"})
        EXPECT_TRUE(screen.find(QString::fromLatin1(name))->isEnabled()) << name;
    // The server's text reaches the toast unchanged, markup included.
    EXPECT_EQ(toasts.messageAt(0), kHostile);
    expectClean(screen, warnings, QStringLiteral("login while signing in"));
}

// The text input inside the field named `name`.
QQuickItem *inputOf(const ScreenUnderTest &screen, const QString &name)
{
    // Gives null when the field or its input is not there; type() does the same search but reports
    // a test failure.
    QQuickItem *field = screen.find(name);
    if (!field)
        return nullptr;
    for (auto *item : test::allItems(field)) {
        if (item->inherits("QQuickTextInput"))
            return item;
    }
    return nullptr;
}

// Searches below one item only. Buttons on a page use the same inner names, such as
// "busyIndicator", so a search of the whole screen could not tell which button it had found.
QQuickItem *childNamed(QQuickItem *root, const QString &name)
{
    for (auto *item : test::allItems(root)) {
        if (item->objectName() == name)
            return item;
    }
    return nullptr;
}

// Both conditions are needed: the indicator has replaced the label, not just joined it. Pass only
// buttons that contain both named items, as the results of the search are used directly.
bool showsBusy(QQuickItem *button)
{
    return childNamed(button, QStringLiteral("busyIndicator"))->isVisible()
           && !childNamed(button, QStringLiteral("buttonLabel"))->isVisible();
}

TEST_F(ScreensTest, EveryControlShowsItsKeyboardFocusLightAndDark)
{
    // Without a count source nothing feeds the navigation bar's badge while the focus is being
    // checked.
    ServiceRegistry::instance().remove<BottomNavigationModel::CountSource>();
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        // The count comes first for a reason: a control that has dropped out of the tab order
        // would not be in the list of failing ones, so a wrong total is the sign of it.
        auto check = [&](ScreenUnderTest &screen, int controls, const QString &what) {
            ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
            // Every control is reached: a disabled button would be skipped.
            EXPECT_EQ(test::tabReachableItems(screen.root()).size(), controls) << qPrintable(what);
            const QStringList failing = test::controlsWithoutVisibleFocus(screen.window(), screen.root());
            EXPECT_TRUE(failing.isEmpty()) << qPrintable(what + u' ' + theme) << ":\n" << qPrintable(failing.join(u'\n'));
        };
        {
            LoginViewModel model(auth, navigator);
            ScreenUnderTest screen(page("Account", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, kSmall);
            type(screen, QStringLiteral("emailField"), QStringLiteral("ann@example.com"));
            type(screen, QStringLiteral("passwordField"), QStringLiteral("Secret#12"));
            // E-mail, password, its eye, "Forgot Password?", "Log in".
            check(screen, 5, QStringLiteral("sign-in"));
        }
        {
            ForgotPasswordViewModel model(auth, navigator);
            ScreenUnderTest screen(page("Account", "ForgotPasswordRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}},
                                   kSmall);
            type(screen, QStringLiteral("emailField"), QStringLiteral("ann@example.com"));
            check(screen, 3, QStringLiteral("e-mail step")); // back, e-mail, "Send"
        }
        {
            ForgotPasswordNewPasswordViewModel model(QStringLiteral("ann@example.com"), navigator);
            ScreenUnderTest screen(page("Account", "ForgotPasswordNewPasswordRoute"),
                                   {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, kSmall);
            type(screen, QStringLiteral("newPasswordField"), QStringLiteral("Secret#12"));
            type(screen, QStringLiteral("confirmPasswordField"), QStringLiteral("Secret#12"));
            check(screen, 6, QStringLiteral("new-password step")); // back, two fields with their eyes, "Send"
        }
        {
            ForgotPasswordCodeViewModel model(QStringLiteral("ann@example.com"), QStringLiteral("Secret#12"), auth, navigator);
            ScreenUnderTest screen(page("Account", "ForgotPasswordCodeRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}},
                                   kSmall);
            // Six digits enable "Send", which makes it one of the four.
            type(screen, QStringLiteral("codeField"), QStringLiteral("123456"));
            check(screen, 4, QStringLiteral("code step")); // back, code, "Send", "Resend Email"
        }
        {
            // This page is loaded without a view model from the test. One field, one button and
            // three navigation items make 5.
            ScreenUnderTest screen(page("Messages", "MessagesRoute"), {}, kLarge);
            check(screen, 5, QStringLiteral("messages")); // the search field, "New conversation" and the navigation bar's three items
        }
    }
}

// Watches the button that started a request, before, during and after it, and where the keyboard
// focus ends up. One warning capture covers both pages and is checked at the end.
TEST_F(ScreensTest, TheRunningActionsButtonShowsProgressAndTheFocusComesBack)
{
    test::QtWarningCapture warnings;
    {
        LoginViewModel model(auth, navigator);
        ScreenUnderTest screen(page("Account", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, kSmall);
        type(screen, QStringLiteral("emailField"), QStringLiteral("ann@example.com"));
        type(screen, QStringLiteral("passwordField"), QStringLiteral("Secret#12"));
        auto *button = screen.find(QStringLiteral("loginButton"));
        EXPECT_FALSE(showsBusy(button));
        // Holds the answer back so that the busy look can be seen; opening the gate lets the
        // failure through.
        auth->gate.close();
        auth->failure = std::make_exception_ptr(GraphQLException(QStringLiteral("Invalid email or password")));
        QTest::keyClick(screen.window(), Qt::Key_Return); // in the password field
        test::settle(screen.window());
        EXPECT_TRUE(showsBusy(button));
        EXPECT_FALSE(button->isEnabled());
        auth->gate.open();
        test::settle(screen.window());
        EXPECT_FALSE(showsBusy(button));
        // The keyboard is back where it was: typing goes on in the password field.
        EXPECT_TRUE(inputOf(screen, QStringLiteral("passwordField"))->hasActiveFocus());

        // From a focused "Log in", the focus (and its ring) comes back to it.
        button->forceActiveFocus(Qt::TabFocusReason);
        auth->gate.close();
        // This time Enter goes to the focused button itself, not to a field.
        QTest::keyClick(screen.window(), Qt::Key_Return);
        test::settle(screen.window());
        EXPECT_TRUE(showsBusy(button));
        auth->gate.open();
        test::settle(screen.window());
        // A control loses active focus when it is disabled, and the button was disabled during the
        // request. This holds only if the focus is given back afterwards.
        EXPECT_TRUE(button->hasActiveFocus());
        // Qt sets visualFocus when the focus came from the keyboard. Giving it back without such a
        // reason would leave the button focused but with no ring.
        EXPECT_TRUE(button->property("visualFocus").toBool());

        // Enter on a focused "Forgot Password?" opens the reset flow.
        screen.find(QStringLiteral("forgotPasswordButton"))->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(screen.window(), Qt::Key_Return);
        // Stops here if nothing was opened, since last() needs a list that is not empty.
        ASSERT_FALSE(navigator->steps.isEmpty());
        EXPECT_EQ(navigator->steps.last().route, QStringLiteral("/forgotPasswordEmail"));
    }
    {
        ForgotPasswordCodeViewModel model(QStringLiteral("ann@example.com"), QStringLiteral("Secret#12"), auth, navigator);
        ScreenUnderTest screen(page("Account", "ForgotPasswordCodeRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}},
                               kSmall);
        type(screen, QStringLiteral("codeField"), QStringLiteral("123456"));
        // The gate is closed after the code is typed and before the request, so the resend stays
        // under way until it is opened below.
        auth->gate.close();
        auto *resend = screen.find(QStringLiteral("resendButton"));
        resend->forceActiveFocus(Qt::TabFocusReason);
        // Space presses a focused button; this covers the second key besides Enter.
        QTest::keyClick(screen.window(), Qt::Key_Space);
        test::settle(screen.window());
        // Only the button that started the request shows progress; both are disabled.
        EXPECT_TRUE(showsBusy(resend));
        EXPECT_FALSE(showsBusy(screen.find(QStringLiteral("sendButton"))));
        EXPECT_FALSE(screen.find(QStringLiteral("sendButton"))->isEnabled());
        auth->gate.open();
        test::settle(screen.window());
        EXPECT_FALSE(showsBusy(resend));
        EXPECT_TRUE(resend->hasActiveFocus());
        // Asking for another e-mail must not clear the code already typed.
        EXPECT_EQ(model.state().code, QStringLiteral("123456"));
    }
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

// Checks the switch at its exact edge: hidden at 600, visible at 601.
TEST_F(ScreensTest, SignInShowsTheSidePanelOnlyAbove600)
{
    LoginViewModel model(auth, navigator);
    ScreenUnderTest screen(page("Account", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, kSmall);
    auto *side = screen.find(QStringLiteral("loginSideImage"));
    ASSERT_NE(side, nullptr);
    EXPECT_FALSE(side->isVisible());
    screen.resize(QSize(601, 600));
    EXPECT_TRUE(side->isVisible());
    // Half of 601 is 300.5; the tolerance of one pixel leaves room for layout rounding.
    EXPECT_NEAR(side->width(), 300.5, 1.0);
}

// Checks the two-pane layout at 601 and 1280, the badge with counts given by the test, and the
// single pane at 600.
TEST_F(ScreensTest, MessagesFrameHasTwoPanesAbove600AndTheBadgeCapsAt99)
{
    // Keeps the callback the page registers, so the test can deliver counts when it likes. The
    // source captures this local by reference and must be removed before the test ends.
    std::function<void(QList<int>)> deliver;
    ServiceRegistry::instance().put(std::make_shared<BottomNavigationModel::CountSource>([&](std::function<void(QList<int>)> callback) {
        deliver = std::move(callback);
        // The page receives this pointer as its hold on the subscription. A plain int will do,
        // because the test does not react to its release.
        return std::shared_ptr<void>(std::make_shared<int>(0));
    }));
    test::QtWarningCapture warnings;
    {
        ScreenUnderTest screen(page("Messages", "MessagesRoute"), {}, QSize(601, 600));
        auto *master = screen.find(QStringLiteral("masterPane"));
        ASSERT_NE(master, nullptr);
        EXPECT_TRUE(master->isVisible());
        // The master pane has a fixed width: 400 at 601 and still 400 at 1280, so the detail pane
        // takes up the difference.
        EXPECT_EQ(master->width(), 400);
        EXPECT_TRUE(screen.find(QStringLiteral("detailPane"))->isVisible());
        screen.resize(kLarge);
        EXPECT_EQ(master->width(), 400);

        // The page has asked for counts by now; calling an empty function would throw.
        ASSERT_TRUE(deliver);
        auto *badge = screen.find(QStringLiteral("badge"));
        ASSERT_NE(badge, nullptr);
        EXPECT_FALSE(badge->isVisible());
        // 99 is the last count shown as a number, 100 and 250 both become "99+", and the 5 at the
        // end shows that the label comes back down.
        const std::pair<int, const char *> counts[] = {{99, "99"}, {100, "99+"}, {250, "99+"}, {5, "5"}};
        for (const auto &[count, text] : counts) {
            deliver({count});
            test::settle(screen.window());
            EXPECT_TRUE(badge->isVisible());
            EXPECT_EQ(screen.find(QStringLiteral("badgeLabel"))->property("text").toString(), QString::fromLatin1(text));
        }
        // A count of 0 hides the badge again, as before the first delivery.
        deliver({0});
        test::settle(screen.window());
        EXPECT_FALSE(badge->isVisible());

        // One pane without a conversation: the sidebar alone, the whole width.
        screen.resize(kSmall);
        EXPECT_TRUE(master->isVisible());
        EXPECT_EQ(master->width(), kSmall.width());
        EXPECT_FALSE(screen.find(QStringLiteral("detailPane"))->isVisible());
        EXPECT_NE(screen.find(QStringLiteral("bottomNavigationBar")), nullptr);
        expectClean(screen, warnings, QStringLiteral("messages frame"));
    }
    // Runs after the inner block has destroyed the screen, and takes away the source that refers
    // to the local `deliver`.
    ServiceRegistry::instance().remove<BottomNavigationModel::CountSource>();
}

// What an avatar draws, read from its items: the shimmer, the picture, the icon in the middle.
struct AvatarLook {
    bool shimmer = false;
    bool picture = false;
    QString glyph;
};

// Reads the look from the visible items only, since hidden ones may stay in the tree. If several
// texts are visible, the last one is reported; an empty glyph means that none was.
AvatarLook avatarLook(QQuickItem *avatar)
{
    AvatarLook look;
    for (auto *item : test::allItems(avatar)) {
        if (!item->isVisible())
            continue;
        // The shimmer is recognised by its `sweep` property, whatever its class is called.
        if (item->property("sweep").isValid())
            look.shimmer = true;
        if (item->inherits("tolvic::CircleImage"))
            look.picture = true;
        if (item->inherits("QQuickText"))
            look.glyph = item->property("text").toString();
    }
    return look;
}

// The QML Accessible object is a child of the item that uses it and is found by class name, its
// class being private to Qt. An item without one is not ignored.
bool accessibilityIgnores(const QQuickItem *item)
{
    for (const QObject *child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child->property("ignored").toBool();
    }
    return false;
}

// Both avatars through their QML: the placeholder without a picture id (no fetch), the shimmer
// while the fetch is under way, then the picture or, when it cannot be had, the fallback icon.
TEST_F(ScreensTest, AvatarsShowThePlaceholderTheShimmerThePictureOrTheirFallback)
{
    QImage red(4, 4, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    // A picture larger than any the image reader decodes whole (6000 × 6000 pixels take 144 MB,
    // over its 128 MB limit), as another device may have stored it: shown all the same.
    QByteArray huge;
    {
        // Three bytes a pixel make this image 108 MB; the 144 MB above are at four bytes a pixel.
        // The block frees it at once, and only the compressed bytes are kept.
        QImage camera(6000, 6000, QImage::Format_RGB888);
        camera.fill(Qt::red);
        QBuffer out(&huge);
        out.open(QIODevice::WriteOnly);
        ASSERT_TRUE(camera.save(&out, "JPEG", 50));
    }
    // The registered fetch refers to the gate and the list by reference, so it is removed at the
    // end of the test, before they go.
    test::Gate gate;
    QStringList fetched;
    ServiceRegistry::instance().put(
        std::make_shared<AvatarLoader::Fetch>([&](AvatarLoader::Kind, QString, QString blob) -> QCoro::Task<QByteArray> {
            // Recorded in the call itself, before the gate, so the test sees a fetch that is still
            // waiting.
            fetched.append(blob);
            // The inner coroutine gets its data as parameters, which are copied into its frame.
            // Captures would stay in the lambda object, and that temporary is gone before the gate
            // opens. "good" and "huge" return bytes; "missing" fails once the gate is open.
            return [](test::Gate &gate, QByteArray bytes, bool ok) -> QCoro::Task<QByteArray> {
                co_await gate.wait();
                if (!ok)
                    throw std::runtime_error("Failed to download image: HTTP 404");
                co_return bytes;
            }(gate, blob == QStringLiteral("huge") ? huge : png, blob == QStringLiteral("good") || blob == QStringLiteral("huge"));
        }));
    // One kind of avatar: its page, the names of its two id properties, the name read out for it,
    // and the icon expected on failure as a QML expression.
    struct Case {
        const char *file;
        const char *owner;
        const char *pictureId;
        const char *name;
        const char *fallback;
    };
    for (const Case c : {Case{"UserAvatar", "userId", "profilePictureId", "Profile picture", "Icons.person"},
                         Case{"ConversationAvatar", "conversationId", "logoId", "Conversation picture", "Icons.group"}}) {
        // With two avatars this makes eight cases. The empty id is the one without a fetch.
        for (const char *blob : {"", "good", "huge", "missing"}) {
            const QString what = QStringLiteral("%1 '%2'").arg(QLatin1String(c.file), QLatin1String(blob));
            test::QtWarningCapture warnings;
            // Both are reset before the screen is created, because the fetch starts as the avatar
            // loads.
            fetched.clear();
            gate.close();
            ScreenUnderTest screen(page("Components", c.file),
                                   {{QLatin1String(c.owner), kHostile}, {QLatin1String(c.pictureId), QString::fromLatin1(blob)}},
                                   QSize(48, 48));
            ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
            QQuickItem *avatar = screen.root();
            test::settle(screen.window());
            // Evaluates the expression in the avatar's own context, so the expected glyph comes
            // from the icon names the QML itself uses and is not repeated here.
            const auto glyph = [&](const char *expression) {
                return QQmlExpression(qmlContext(avatar), avatar, QString::fromLatin1(expression)).evaluate().toString();
            };
            // Asks the accessibility interface, which is what a screen reader would get.
            EXPECT_EQ(QAccessible::queryAccessibleInterface(avatar)->text(QAccessible::Name), QLatin1String(c.name)) << qPrintable(what);

            if (*blob == '\0') {
                // The caller's placeholder: a circle in the placeholder colour holding the
                // person icon, for conversations too; nothing fetched, nothing read out.
                const AvatarLook look = avatarLook(avatar);
                EXPECT_FALSE(look.shimmer || look.picture) << qPrintable(what);
                EXPECT_EQ(look.glyph, glyph("Icons.person")) << qPrintable(what);
                EXPECT_EQ(avatar->property("color").value<QColor>(), avatar->property("placeholderColor").value<QColor>());
                EXPECT_TRUE(accessibilityIgnores(avatar)) << qPrintable(what);
                // Opens the gate so that a fetch, had there been one, could finish and change the
                // look; the placeholder has to remain.
                gate.open();
                test::settle(screen.window());
                EXPECT_TRUE(fetched.isEmpty()) << qPrintable(fetched.join(u' '));
                EXPECT_EQ(avatarLook(avatar).glyph, glyph("Icons.person")) << qPrintable(what);
                continue;
            }

            // Under way: the shimmer alone, the size given by the radius.
            EXPECT_EQ(fetched, QStringList{QString::fromLatin1(blob)}) << qPrintable(what);
            AvatarLook look = avatarLook(avatar);
            EXPECT_TRUE(look.shimmer) << qPrintable(what);
            EXPECT_FALSE(look.picture) << qPrintable(what);
            EXPECT_TRUE(look.glyph.isEmpty()) << qPrintable(what) << " " << qPrintable(look.glyph);
            EXPECT_FALSE(accessibilityIgnores(avatar)) << qPrintable(what);
            EXPECT_EQ(avatar->implicitWidth(), 48) << qPrintable(what);

            gate.open();
            const bool good = std::strcmp(blob, "missing") != 0;
            // Decoding the large picture may take longer than settling does, so this waits up to
            // 20 seconds. The shimmer ends with success and with failure, so what replaced it is
            // checked next.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !avatarLook(avatar).shimmer; }, 20000)) << qPrintable(what);
            look = avatarLook(avatar);
            EXPECT_EQ(look.picture, good) << qPrintable(what);
            // A picture stands alone, without an icon; after a failure the avatar's own fallback
            // shows, which for a conversation is the group icon and not the placeholder's person.
            EXPECT_EQ(look.glyph, good ? QString() : glyph(c.fallback)) << qPrintable(what);

            // A new radius redraws at the new size and fetches nothing.
            avatar->setProperty("radiusValue", 30);
            test::settle(screen.window());
            EXPECT_EQ(avatar->implicitWidth(), 60) << qPrintable(what);
            EXPECT_EQ(avatar->property("radius").toReal(), 30) << qPrintable(what);
            EXPECT_EQ(avatarLook(avatar).picture, good) << qPrintable(what);
            EXPECT_EQ(fetched.size(), 1) << qPrintable(what);
            EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
        }
    }
    // The fetch refers to locals of this test, so it must not stay registered after them.
    ServiceRegistry::instance().remove<AvatarLoader::Fetch>();
}

// The composer's toggles fill their asset's shape with one colour: the primary colour while on,
// the icon colour while off, that colour faded while disabled; the asset's own colour never shows.
TEST_F(ScreensTest, IndicatorButtonsFillTheirAssetWithTheStateColour)
{
    // `colour` is a QML expression, evaluated under the current palette, so the same three cases
    // serve light and dark.
    struct Case {
        bool on;
        bool enabled;
        const char *colour;
    };
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        for (const Case c : {Case{true, true, "Theme.colors.primary"}, Case{false, true, "Theme.colors.textOnSurfaceVariant"},
                             Case{false, false, "Theme.withAlpha(Theme.colors.textOnSurfaceVariant, Theme.disabledContentOpacity)"}}) {
            const QString what = QStringLiteral("%1 %2 %3").arg(dark ? "dark" : "light", QLatin1String(c.colour)).arg(c.on);
            test::QtWarningCapture warnings;
            // The window is 40 pixels wide and the icon 24, which leaves the corners bare for
            // reading the ground colour.
            ScreenUnderTest screen(page("Conversation", "IndicatorButton"),
                                   {{QStringLiteral("source"), QStringLiteral("packages/tolvic_core/assets/images/fr_indicator2.svg")},
                                    {QStringLiteral("on"), c.on},
                                    {QStringLiteral("enabled"), c.enabled},
                                    {QStringLiteral("label"), QStringLiteral("FR Mode")}},
                                   QSize(40, 40));
            ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
            test::settle(screen.window());
            QQuickItem *icon = screen.find(QStringLiteral("indicatorIcon"));
            ASSERT_NE(icon, nullptr);
            const QColor tint =
                QQmlExpression(qmlContext(screen.root()), screen.root(), QString::fromLatin1(c.colour)).evaluate().value<QColor>();
            // The picture is taken without transparency, so a faded tint appears already mixed
            // with the ground, and the expected colour has to be mixed the same way.
            const QImage shot = screen.window()->grabWindow().convertToFormat(QImage::Format_RGB32);
            // The shape's inside: the tint over the window's ground (a corner the icon leaves bare).
            const QColor ground = shot.pixelColor(0, 0);
            // One channel of the tint laid over the ground: 200 at half opacity over 100 gives 200
            // × 0.5 + 100 × 0.5 = 150. At full opacity the tint is left as it is.
            const auto over = [&](int tintPart, int groundPart) {
                return qRound(tintPart * tint.alphaF() + groundPart * (1 - tint.alphaF()));
            };
            const QColor inside(over(tint.red(), ground.red()), over(tint.green(), ground.green()), over(tint.blue(), ground.blue()));
            // Two steps of difference in each channel allow for rounding in the renderer.
            const auto near = [](QColor a, QColor b) {
                return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
            };
            // Scene positions are used as pixel positions below, which holds at a device pixel
            // ratio of 1. The rectangle is rounded outwards, so an icon placed between pixels
            // would measure more than 24 and fail.
            const QRect area = icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height())).toAlignedRect();
            EXPECT_EQ(area.size(), QSize(24, 24)) << qPrintable(what);
            int filled = 0;
            // Counts pixels in the asset's own colour; a single one would mean that the drawing
            // had not been recoloured completely.
            int asset = 0;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    filled += near(shot.pixelColor(x, y), inside) ? 1 : 0;
                    asset += near(shot.pixelColor(x, y), QColor(0x5C, 0x8D, 0xFF)) ? 1 : 0;
                }
            }
            // The area has 24 × 24 = 576 pixels. The shape fills part of it and its smoothed edges
            // match neither colour, so the test asks for a minimum, not an exact number.
            EXPECT_GT(filled, 40) << qPrintable(what);
            EXPECT_EQ(asset, 0) << qPrintable(what);
            EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
        }
    }
    test::useDarkPalette(std::nullopt);
}

// How far the middle of a field's text line lies from the middle of `box` (the outline it is
// drawn in), in pixels: the cursor stands on the line the text and the hint are drawn on.
double textOffsetFromMiddle(QQuickItem *field, QQuickItem *box)
{
    // Positive means below the middle: in a box 48 high, a cursor centred at 25 gives 25 − 24 = 1.
    // The centre is mapped first, because field and box may be different items.
    const QRectF cursor = field->property("cursorRectangle").toRectF();
    const QPointF middle = field->mapToItem(box, cursor.center());
    return middle.y() - box->height() / 2;
}

// A small page made for the next test: the search field with an icon and its hint, the same field
// with text and no icon, and the dialog for editing a group. The test finds them by these object
// names.
const QByteArray kFieldSheet = R"(
import QtQuick
import Tolvic.Components
import Tolvic.Groups

Rectangle {
    color: Theme.colors.surface
    Column {
        x: 20; y: 20; width: 400; spacing: 16
        SearchField { objectName: "searchWithIcon"; width: parent.width; glyph: Icons.search; placeholderText: "Search contacts..." }
        SearchField { objectName: "nameField"; width: parent.width; placeholderText: "Group name"; text: "Launch crew" }
    }
    GroupEditDialog { objectName: "editDialog"; initialTitle: "Design team" }
}
)";

TEST_F(ScreensTest, SearchAndNameFieldsShowTheirTextInTheMiddleOfTheirOutline)
{
    test::QtWarningCapture warnings;
    ScreenUnderTest sheet(kFieldSheet, kSmall);
    ASSERT_TRUE(sheet.error().isEmpty()) << qPrintable(sheet.error());
    // The dialog is looked up as a plain QObject and opened by calling its method by name, so the
    // test needs no C++ type for it.
    QObject *editDialog = sheet.root()->findChild<QObject *>(QStringLiteral("editDialog"));
    ASSERT_NE(editDialog, nullptr);
    QMetaObject::invokeMethod(editDialog, "open");
    // The dialog's field is searched from the window's content item, and may turn up there some
    // time after the call to open, hence the wait.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return test::findAnyNamed(sheet.window()->contentItem(), QStringLiteral("editGroupNameField")) != nullptr; }));
    test::settle(sheet.window());
    // A second window, open beside the sheet, for the one field that is not drawn by the sheet.
    ScreenUnderTest messages(page("Messages", "MessagesRoute"), {}, kLarge);
    ASSERT_TRUE(messages.error().isEmpty()) << qPrintable(messages.error());
    QQuickItem *messagesField = messages.find(QStringLiteral("searchField"));
    ASSERT_NE(messagesField, nullptr);
    // The messages screen draws the outline around the row of its icon and field.
    QQuickItem *messagesOutline = messagesField->parentItem() ? messagesField->parentItem()->parentItem() : nullptr;
    ASSERT_NE(messagesOutline, nullptr);
    // The outline was reached by going two parents up. The height confirms that this is the right
    // item, so a changed layout fails here and not as a puzzling offset.
    ASSERT_EQ(messagesOutline->height(), 48);

    QQuickItem *editField = test::findAnyNamed(sheet.window()->contentItem(), QStringLiteral("editGroupNameField"));
    // Each case pairs a field with the box it is measured against. For the first three that is the
    // field itself; for the messages screen it is the outline around it.
    const struct {
        const char *what;
        QQuickItem *field;
        QQuickItem *box;
    } cases[] = {
        {"search field with its icon, hint shown", sheet.find(QStringLiteral("searchWithIcon")),
         sheet.find(QStringLiteral("searchWithIcon"))},
        {"group name field, text shown", sheet.find(QStringLiteral("nameField")), sheet.find(QStringLiteral("nameField"))},
        {"edit group's name field", editField, editField},
        {"messages screen's search", messagesField, messagesOutline},
    };
    for (const auto &c : cases) {
        ASSERT_NE(c.field, nullptr) << c.what;
        // One pixel of tolerance covers an odd difference between the heights of text and box.
        EXPECT_LE(std::abs(textOffsetFromMiddle(c.field, c.box)), 1.0) << c.what << ": " << textOffsetFromMiddle(c.field, c.box);
        // A click anywhere on the pill's line reaches the field.
        EXPECT_GE(c.field->height(), c.box->height() - 2) << c.what;
    }
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

// The first line across the whole master pane: the divider under its header.
QQuickItem *headerDivider(QQuickItem *master)
{
    // The divider is found by its shape: visible, exactly one pixel high and as wide as the pane.
    // The highest such line wins, and the result is null if there is none.
    QQuickItem *found = nullptr;
    for (auto *item : test::allItems(master)) {
        if (item == master || !item->isVisible() || item->height() != 1 || item->width() != master->width())
            continue;
        // Items have different parents, so their positions are compared in the pane's coordinates.
        const qreal y = item->mapToItem(master, QPointF()).y();
        if (!found || y < found->mapToItem(master, QPointF()).y())
            found = item;
    }
    return found;
}

TEST_F(ScreensTest, TheSidebarsHeadersAreAsHighAsTheTopBarSoTheirDividersLineUp)
{
    test::QtWarningCapture warnings;
    // Written out here and not read from the theme, so it has to be changed together with
    // Theme.topBarHeight.
    constexpr qreal kTopBarHeight = 64; // Theme.topBarHeight, the conversation's header as well
    const std::pair<const char *, const char *> screens[] = {
        {"Messages", "MessagesRoute"}, {"Contacts", "ContactsRoute"}, {"Settings", "SettingsRoute"}};
    for (const auto &[module, file] : screens) {
        ScreenUnderTest screen(page(module, file), {}, kLarge);
        ASSERT_TRUE(screen.error().isEmpty()) << module << ": " << qPrintable(screen.error());
        QQuickItem *master = screen.find(QStringLiteral("masterPane"));
        ASSERT_NE(master, nullptr) << module;
        QQuickItem *divider = headerDivider(master);
        ASSERT_NE(divider, nullptr) << module;
        // A divider at 64 means that the header takes pixels 0 to 63. Testing each page against
        // the same number keeps the line still when the user switches between them.
        EXPECT_EQ(divider->mapToItem(master, QPointF()).y(), kTopBarHeight) << module;
    }
}

// Adds what the root window needs for update checks. Here the window makes its pages and their
// view models itself, so tests reach the models through the router.
class RootViewTest : public ScreensTest {
protected:
    void SetUp() override
    {
        // Has to run first, because it empties the registry that the next lines fill.
        ScreensTest::SetUp();
        ServiceRegistry::instance().put<UpdateRepository>(updates);
        // The dismissed version is kept in a member of the fixture, where a test can read it,
        // instead of in stored preferences.
        updateViewModel = std::make_shared<UpdateViewModel>(
            updates, clock,
            UpdateViewModel::DismissedVersionStore{[this] { return dismissed; }, [this](QString version) { dismissed = version; }});
        ServiceRegistry::instance().put<UpdateViewModel>(updateViewModel);
    }

    // Answers each check with whatever `next` holds at that moment; an empty value means no
    // update.
    struct Updates : UpdateRepository {
        std::optional<UpdateInfo> next;
        QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override { return answer(next); }
        // A static coroutine with a parameter: it carries its own copy of the answer, so the test
        // may change `next` without affecting a check already begun.
        static QCoro::Task<std::optional<UpdateInfo>> answer(std::optional<UpdateInfo> info) { co_return info; }
    };
    std::shared_ptr<Updates> updates = std::make_shared<Updates>();
    ManualClock clock;
    std::optional<QString> dismissed;
    std::shared_ptr<UpdateViewModel> updateViewModel;
};

// One walk through the program's window: failed sign-in, password reset and back, optional update,
// sign-in, forced update, sign-out. The steps build on each other, so their order cannot be
// changed freely.
TEST_F(RootViewTest, SignInResetAndUpdatesThroughTheRealWindow)
{
    test::QtWarningCapture warnings;
    // The second argument decides whether the window is shown; the heap test below passes false
    // and shows it later.
    RootView view = startRootView(AppRoute::login, true);
    ASSERT_NE(view.window, nullptr);
    test::settle(view.window);
    auto *stack = test::findAnyNamed(view.window->contentItem(), QStringLiteral("routeStack"));
    ASSERT_NE(stack, nullptr);
    // The depth is the number of pages on the stack; 1 means that there is nothing to go back to.
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    EXPECT_EQ(view.router->currentRoute(), QStringLiteral("/login"));

    // A server failure with markup in its text shows as plain text in the toast.
    auto *login = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
    // The pointer is good as long as the sign-in page is on the stack. It is not used after the
    // step to the messages page.
    ASSERT_NE(login, nullptr);
    // Sets the model directly; typing into the fields is covered by other tests.
    login->emailUpdated(QStringLiteral("alice@demo.tolvic.test"));
    login->passwordUpdated(QStringLiteral("Secret#12"));
    auth->failure = std::make_exception_ptr(GraphQLException(kHostile));
    login->loginButtonClicked();
    test::settle(view.window);
    EXPECT_TRUE(test::shows(view.window->contentItem(), kHostile));

    // Forgot password, then back, keeps the sign-in page; the reset page goes.
    login->forgotPasswordClicked();
    test::settle(view.window);
    // The reset page is pushed on top of the sign-in page, which is why the model above can be
    // used again after going back.
    EXPECT_EQ(stack->property("depth").toInt(), 2);
    view.router->back();
    test::settle(view.window);
    EXPECT_EQ(stack->property("depth").toInt(), 1);

    // An optional update is offered once, with the server's texts as plain text; Escape closes it.
    updates->next = UpdateInfo{QStringLiteral("1.0.0"), kHostile, false};
    // Waits for the check itself; the dialog follows once the window has settled.
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    // Searched among the window's objects and not its items, since a popup is not an item itself.
    auto *dialog = view.window->findChild<QObject *>(QStringLiteral("updateDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_TRUE(test::shows(view.window->contentItem(), QStringLiteral("Latest available: ") + kHostile));
    QTest::keyClick(view.window, Qt::Key_Escape);
    // The dialog may need a few rounds of events to close, so its state is polled.
    EXPECT_TRUE(test::processEventsUntil([&] { return !dialog->property("visible").toBool(); }));
    // Escape closes the dialog without storing the version. Only its dismiss button does that, as
    // the last test shows.
    EXPECT_FALSE(dismissed.has_value());

    // Sign-in reaches the messages frame with nothing behind it.
    auth->failure = nullptr;
    // The address and password from the failed attempt are still in the model, so a click is
    // enough.
    login->loginButtonClicked();
    test::settle(view.window);
    EXPECT_EQ(view.router->currentRoute(), QStringLiteral("/messages"));
    // Still 1: the messages page has replaced the sign-in page, so going back cannot return to it.
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    EXPECT_NE(test::findAnyNamed(view.window->contentItem(), QStringLiteral("bottomNavigationBar")), nullptr);

    // A forced update covers everything until a check no longer reports it: the top popup of the
    // window's popup layer (its top layer), filled by the screen.
    EXPECT_EQ(test::findNamed(view.window->contentItem(), QStringLiteral("forceUpdateScreen")), nullptr);
    // The last value marks the update as forced; it was false for the optional one above.
    updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), true};
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    auto *forced = test::findNamed(view.window->contentItem(), QStringLiteral("forceUpdateScreen"));
    ASSERT_NE(forced, nullptr);
    // A forced update has its own screen, and the optional dialog must not open along with it.
    EXPECT_FALSE(dialog->property("visible").toBool());
    // Both parents are used below, the popup's item and the layer that holds it.
    ASSERT_NE(forced->parentItem(), nullptr);
    ASSERT_NE(forced->parentItem()->parentItem(), nullptr);
    // childAt returns the topmost child at a point. Asking first the layer and then the popup
    // shows that nothing lies over the forced screen there.
    EXPECT_EQ(forced->parentItem()->parentItem()->childAt(300, 300), forced->parentItem());
    EXPECT_EQ(forced->parentItem()->childAt(300, 300), forced);
    EXPECT_EQ(forced->size(), view.window->size());

    // Sign-out from anywhere returns to a fresh sign-in.
    view.router->replaceAll(QStringLiteral("/login"));
    test::settle(view.window);
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    auto *fresh = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
    ASSERT_NE(fresh, nullptr);
    // An empty address proves that this is a new model: the earlier one held the address typed
    // before sign-in.
    EXPECT_TRUE(fresh->state().email.isEmpty());

    EXPECT_TRUE(test::richTextItems(view.window->contentItem()).isEmpty())
        << qPrintable(test::richTextItems(view.window->contentItem()).join(u'\n'));
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    // Ends the QML engine ahead of the other members of `view`, so that its bindings stop while
    // the router still exists.
    view.engine.reset();
}

TEST_F(RootViewTest, TheHeapIsGivenBackOnceAfterTheFirstFrame)
{
    // What the root view does after its first frame (by default: the heaps' free memory goes back).
    std::atomic<int> frames = 0; // counted where the frame is drawn (the render thread)
    // Starts at −1 so that an action that has not run differs from one that ran before any frame,
    // which would record 0.
    int framesAtAction = -1;
    int actions = 0;
    // The hook is set before the window is created. It is global and refers to locals of this
    // test, so it is cleared again at the end.
    setAfterRootViewFirstFrame([&] {
        ++actions;
        framesAtAction = frames;
    });
    RootView view = startRootView(AppRoute::login, false);
    ASSERT_NE(view.window, nullptr);
    // With a threaded renderer this signal comes from the render thread. The direct connection
    // counts right there instead of queuing for the main thread, so the number is up to date when
    // the action reads it; the counter is atomic for the same reason.
    QObject::connect(
        view.window, &QQuickWindow::frameSwapped, view.window, [&] { ++frames; }, Qt::DirectConnection);
    // Hidden, it draws nothing and nothing is given back yet.
    test::drainEvents(20);
    // Events alone must not trigger the action; it waits for a drawn frame.
    EXPECT_EQ(actions, 0);

    view.window->show();
    // Showing the window brings the first frame, which may take a while on a busy machine, hence
    // the long limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return actions > 0; }, 20000));
    EXPECT_EQ(actions, 1);
    EXPECT_GE(framesAtAction, 1); // after a frame was drawn, not before
    // Later frames give back nothing more.
    const int drawn = frames.load();
    // Resizing and the repeated update requests force new frames. The wait ends after at least two
    // more: from 1 drawn frame it goes on until 3.
    view.window->resize(kSmall);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            view.window->requestUpdate();
            return frames > drawn + 1;
        },
        20000));
    EXPECT_EQ(actions, 1);
    // Clears the hook before the counters it refers to go out of scope.
    setAfterRootViewFirstFrame({});
    view.engine.reset();
}

// Runs the root window by keyboard alone where it can: the first focus, toasts that must not cover
// other controls, the focus after going back, and the update dialog's button.
TEST_F(RootViewTest, KeyboardToastsAndTheIconInTheWindow)
{
    test::QtWarningCapture warnings;
    RootView view = startRootView(AppRoute::login, true);
    ASSERT_NE(view.window, nullptr);
    view.window->resize(kSmall);
    // Toasts stay until closed: this test may take longer than their usual time on a busy machine.
    auto *host = view.window->findChild<ToastHost *>();
    // This is the window's own toast host, not the fixture's `toasts`.
    ASSERT_NE(host, nullptr);
    // 10 × 60 × 1000 is 600,000 ms, ten minutes.
    host->setAutoCloseMs(10 * 60 * 1000);
    test::settle(view.window);

    // The program's icon, at the sizes a shell asks for.
    const QIcon icon = view.window->icon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(icon.availableSizes().contains(QSize(512, 512)));
    // The two points below are pixels of this 64 × 64 picture: (1, 1) lies by the corner, (20, 30)
    // inside the drawing.
    const QImage picture = icon.pixmap(QSize(64, 64)).toImage();
    EXPECT_EQ(qAlpha(picture.pixel(1, 1)), 0);                // outside the rounded tile
    EXPECT_EQ(picture.pixelColor(20, 30), QColor(Qt::white)); // the speech bubble

    // The first field has the keyboard: typing goes there.
    auto *login = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
    ASSERT_NE(login, nullptr);
    // No field was clicked or focused by the test, so the text arrives only if the page gave its
    // first field the focus.
    for (QChar c : QStringLiteral("alice@demo.tolvic.test"))
        QTest::keyClick(view.window, c.toLatin1());
    EXPECT_EQ(login->state().email, QStringLiteral("alice@demo.tolvic.test"));

    // Two identical failures: one toast, below the title, above nothing it would hide.
    auth->failure = std::make_exception_ptr(GraphQLException(QStringLiteral("Invalid email or password")));
    login->passwordUpdated(QStringLiteral("Secret#12"));
    login->loginButtonClicked();
    login->loginButtonClicked();
    test::settle(view.window);
    // Counts visible items named "toast". The comparison is a bool and adds 1 for each, so hidden
    // toasts still in the tree do not count.
    auto toastsShown = [&] {
        int shown = 0;
        for (auto *item : test::allItems(view.window->contentItem()))
            shown += item->objectName() == QLatin1String("toast") && item->isVisible();
        return shown;
    };
    EXPECT_EQ(toastsShown(), 1);
    // Brings items with different parents into the window's coordinates, where their rectangles
    // can be compared.
    auto sceneRect = [](QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };

    // "Forgot Password?" with the keyboard, then Back: the e-mail field has the keyboard again.
    auto *forgot = test::findAnyNamed(view.window->contentItem(), QStringLiteral("forgotPasswordButton"));
    ASSERT_NE(forgot, nullptr);
    forgot->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(view.window, Qt::Key_Return);
    test::settle(view.window);
    ASSERT_EQ(view.router->currentRoute(), QStringLiteral("/forgotPasswordEmail"));
    auto *title = test::findAnyNamed(view.window->contentItem(), QStringLiteral("topBarTitle"));
    ASSERT_NE(title, nullptr);
    // The toast from the failed sign-in is still up after the change of page, and now has to stay
    // clear of the new page's title.
    QQuickItem *toast = nullptr;
    for (auto *item : test::allItems(view.window->contentItem())) {
        if (item->objectName() == QLatin1String("toast") && item->isVisible())
            toast = item;
    }
    ASSERT_NE(toast, nullptr);
    EXPECT_FALSE(sceneRect(toast).intersects(sceneRect(title)));
    // The letter goes to the reset page. If it went to the sign-in page underneath, the address
    // compared below would contain it.
    QTest::keyClick(view.window, 'x'); // into the reset screen's e-mail field
    QTest::keyClick(view.window, Qt::Key_Escape);
    test::settle(view.window);
    ASSERT_EQ(view.router->currentRoute(), QStringLiteral("/login"));
    QTest::keyClick(view.window, 'm');
    // The new letter is at the end of the old address: the page kept its text, its field got the
    // focus back and the cursor stayed where it was.
    EXPECT_EQ(login->state().email, QStringLiteral("alice@demo.tolvic.test") + u'm');

    // On the messages screen toasts stay above the navigation bar.
    auth->failure = nullptr;
    view.router->replaceAll(QStringLiteral("/messages"));
    showErrorToast(QStringLiteral("Something failed"));
    test::settle(view.window);
    auto *bar = test::findAnyNamed(view.window->contentItem(), QStringLiteral("bottomNavigationBar"));
    ASSERT_NE(bar, nullptr);
    // Checks each visible toast, so an older one that is still up must clear the bar as well.
    for (auto *item : test::allItems(view.window->contentItem())) {
        if (item->objectName() == QLatin1String("toast") && item->isVisible())
            EXPECT_FALSE(sceneRect(item).intersects(sceneRect(bar)));
    }
    // The toast's close button shows its focus too.
    auto *layer = test::findAnyNamed(view.window->contentItem(), QStringLiteral("toastLayer"));
    ASSERT_NE(layer, nullptr);
    // One stop for each toast, its close button, so the two counts must agree.
    EXPECT_EQ(test::tabReachableItems(layer).size(), toastsShown());
    QStringList failing = test::controlsWithoutVisibleFocus(view.window, layer);
    EXPECT_TRUE(failing.isEmpty()) << qPrintable(failing.join(u'\n'));

    // The update dialog: its action shows focus and Enter on it dismisses the version. (The toasts,
    // which stand above the dialogs, are closed first.)
    while (host->rowCount() > 0)
        host->dismiss(host->data(host->index(0), ToastHost::IdRole).toInt());
    test::settle(view.window);
    updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("1.2.0"), false};
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    auto *dismiss = test::findAnyNamed(view.window->contentItem(), QStringLiteral("dismissButton"));
    ASSERT_NE(dismiss, nullptr);
    ASSERT_TRUE(dismiss->isVisible());
    // Only the part of the dialog around the button is checked, which leaves out the page beneath
    // it.
    failing = test::controlsWithoutVisibleFocus(view.window, dismiss->parentItem());
    EXPECT_TRUE(failing.isEmpty()) << qPrintable(failing.join(u'\n'));
    dismiss->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(view.window, Qt::Key_Return);
    // What is stored is the version on offer, 1.2.0, and not the installed 1.0.0.
    EXPECT_EQ(dismissed, std::optional<QString>(QStringLiteral("1.2.0")));

    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    view.engine.reset();
}

} // namespace
} // namespace tolvic
