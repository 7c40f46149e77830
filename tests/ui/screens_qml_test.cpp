#include "backend/server_exceptions.h"
#include "backend/service_registry.h"
#include "qml_harness.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/components/color_scheme.h"
#include "ui/components/toast_host.h"
#include "ui/forgot_password/forgot_password_view_model.h"
#include "ui/forgot_password_code/forgot_password_code_view_model.h"
#include "ui/forgot_password_new_password/forgot_password_new_password_view_model.h"
#include "ui/login/login_view_model.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"
#include "backend/async/clock.h"
#include "ui_fakes.h"

#include "ui/components/avatar_loader.h"

#include <QBuffer>
#include <QImage>
#include <QTest>

#include <cstring>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::ScreenUnderTest;

const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");
const QSize kSmall(600, 600);
const QSize kLarge(1280, 720);

QString page(const char *module, const char *file)
{
    return QStringLiteral("qrc:/qt/qml/Tolvic/%1/%2.qml").arg(QString::fromLatin1(module), QString::fromLatin1(file));
}

// A screen must load cleanly: no QML error or warning, nothing drawn as markup, every control named.
void expectClean(const ScreenUnderTest &screen, const test::QtWarningCapture &warnings, const QString &what)
{
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(what) << ": " << qPrintable(screen.error());
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n')) << qPrintable(what);
    EXPECT_TRUE(test::richTextItems(screen.root()).isEmpty()) << qPrintable(test::richTextItems(screen.root()).join(u'\n')) << qPrintable(what);
    EXPECT_TRUE(test::controlsWithoutAccessibleName(screen.root()).isEmpty()) << qPrintable(test::controlsWithoutAccessibleName(screen.root()).join(u'\n')) << qPrintable(what);
}

// Types into the field of the item named `name` as a user would, so its change handlers run.
void type(ScreenUnderTest &screen, const QString &name, const QString &text)
{
    QQuickItem *field = screen.find(name);
    ASSERT_NE(field, nullptr) << qPrintable(name);
    QQuickItem *input = nullptr;
    for (auto *item : test::allItems(field)) {
        if (item->inherits("QQuickTextInput")) {
            input = item;
            break;
        }
    }
    ASSERT_NE(input, nullptr);
    input->forceActiveFocus();
    for (QChar c : text)
        QTest::keyClick(screen.window(), c.toLatin1());
    test::settle(screen.window());
}

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().reset(true);
        ServiceRegistry::instance().put<AuthRepository>(auth);
        toasts.makeActive();
    }
    void TearDown() override
    {
        ColorScheme::setForced(std::nullopt);
        ServiceRegistry::instance().reset(true);
    }

    std::shared_ptr<test::FakeAuthRepository> auth = std::make_shared<test::FakeAuthRepository>();
    std::shared_ptr<test::RecordingNavigator> navigator = std::make_shared<test::RecordingNavigator>();
    ToastHost toasts;
};

TEST_F(ScreensTest, AccountScreensLoadCleanAtBothSizesLightAndDark)
{
    for (bool dark : {false, true}) {
        ColorScheme::setForced(dark);
        for (QSize size : {kSmall, kLarge}) {
            const QString what = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
            {
                test::QtWarningCapture warnings;
                LoginViewModel model(auth, navigator);
                ScreenUnderTest screen(page("Login", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, size);
                type(screen, QStringLiteral("emailField"), kHostile);
                type(screen, QStringLiteral("passwordField"), kHostile);
                model.loginButtonClicked(); // both error lines shown
                test::settle(screen.window());
                EXPECT_TRUE(test::showsText(screen.root(), QStringLiteral("Please enter a valid email address")));
                EXPECT_EQ(model.state().email, kHostile);
                expectClean(screen, warnings, QStringLiteral("login ") + what);
            }
            {
                test::QtWarningCapture warnings;
                ForgotPasswordViewModel model(auth, navigator);
                ScreenUnderTest screen(page("ForgotPassword", "ForgotPasswordRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}},
                                       size);
                type(screen, QStringLiteral("emailField"), kHostile);
                EXPECT_EQ(model.state().email, kHostile);
                expectClean(screen, warnings, QStringLiteral("e-mail step ") + what);
            }
            {
                test::QtWarningCapture warnings;
                ForgotPasswordNewPasswordViewModel model(kHostile, navigator);
                ScreenUnderTest screen(page("ForgotPasswordNewPassword", "ForgotPasswordNewPasswordRoute"),
                                       {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, size);
                type(screen, QStringLiteral("newPasswordField"), QStringLiteral("Secret#12"));
                type(screen, QStringLiteral("confirmPasswordField"), QStringLiteral("Secret#12"));
                EXPECT_TRUE(model.state().sendEnabled);
                EXPECT_TRUE(screen.find(QStringLiteral("sendButton"))->isEnabled());
                expectClean(screen, warnings, QStringLiteral("new-password step ") + what);
            }
            {
                test::QtWarningCapture warnings;
                ForgotPasswordCodeViewModel model(kHostile, kHostile, auth, navigator);
                ScreenUnderTest screen(page("ForgotPasswordCode", "ForgotPasswordCodeRoute"),
                                       {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, size);
                type(screen, QStringLiteral("codeField"), QStringLiteral("12a3b4567"));
                EXPECT_EQ(model.state().code, QStringLiteral("123456"));
                EXPECT_TRUE(model.state().sendEnabled);
                EXPECT_TRUE(test::showsText(screen.root(), QStringLiteral("6/6")));
                expectClean(screen, warnings, QStringLiteral("code step ") + what);
            }
        }
    }
}

TEST_F(ScreensTest, ControlsAreDisabledWhileSigningInAndEnterSubmits)
{
    test::QtWarningCapture warnings;
    LoginViewModel model(auth, navigator);
    ScreenUnderTest screen(page("Login", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, kLarge);
    type(screen, QStringLiteral("emailField"), QStringLiteral("ann@example.com"));
    auto *button = screen.find(QStringLiteral("loginButton"));
    EXPECT_FALSE(button->isEnabled());
    type(screen, QStringLiteral("passwordField"), QStringLiteral("Secret#12"));
    EXPECT_TRUE(button->isEnabled());

    auth->gate.close();
    auth->failure = std::make_exception_ptr(GraphQLException(kHostile));
    QTest::keyClick(screen.window(), Qt::Key_Return);
    test::settle(screen.window());
    ASSERT_EQ(auth->calls.size(), 1);
    for (const char *name : {"emailField", "passwordField", "forgotPasswordButton", "loginButton"})
        EXPECT_FALSE(screen.find(QString::fromLatin1(name))->isEnabled()) << name;
    auth->gate.open();
    test::settle(screen.window());
    for (const char *name : {"emailField", "passwordField", "forgotPasswordButton", "loginButton"})
        EXPECT_TRUE(screen.find(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_EQ(toasts.messageAt(0), kHostile);
    expectClean(screen, warnings, QStringLiteral("login while signing in"));
}

TEST_F(ScreensTest, SignInShowsTheSidePanelOnlyAbove600)
{
    LoginViewModel model(auth, navigator);
    ScreenUnderTest screen(page("Login", "LoginRoute"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}}, kSmall);
    auto *side = screen.find(QStringLiteral("loginSideImage"));
    ASSERT_NE(side, nullptr);
    EXPECT_FALSE(side->isVisible());
    screen.resize(QSize(601, 600));
    EXPECT_TRUE(side->isVisible());
    EXPECT_NEAR(side->width(), 300.5, 1.0);
}

TEST_F(ScreensTest, MessagesFrameHasTwoPanesAbove600AndTheBadgeCapsAt99)
{
    std::function<void(QList<int>)> deliver;
    BottomNavigationModel::setCountSource([&](std::function<void(QList<int>)> callback) {
        deliver = std::move(callback);
        return std::shared_ptr<void>(std::make_shared<int>(0));
    });
    test::QtWarningCapture warnings;
    {
        ScreenUnderTest screen(page("Messages", "MessagesRoute"), {}, QSize(601, 600));
        auto *master = screen.find(QStringLiteral("masterPane"));
        ASSERT_NE(master, nullptr);
        EXPECT_TRUE(master->isVisible());
        EXPECT_EQ(master->width(), 400);
        EXPECT_TRUE(screen.find(QStringLiteral("detailPane"))->isVisible());
        screen.resize(kLarge);
        EXPECT_EQ(master->width(), 400);

        ASSERT_TRUE(deliver);
        auto *badge = screen.find(QStringLiteral("badge"));
        ASSERT_NE(badge, nullptr);
        EXPECT_FALSE(badge->isVisible());
        const std::pair<int, const char *> counts[] = {{99, "99"}, {100, "99+"}, {250, "99+"}, {5, "5"}};
        for (const auto &[count, text] : counts) {
            deliver({count});
            test::settle(screen.window());
            EXPECT_TRUE(badge->isVisible());
            EXPECT_EQ(screen.find(QStringLiteral("badgeLabel"))->property("text").toString(), QString::fromLatin1(text));
        }
        deliver({0});
        test::settle(screen.window());
        EXPECT_FALSE(badge->isVisible());

        screen.resize(kSmall);
        EXPECT_FALSE(screen.find(QStringLiteral("masterPane"))->isVisible());
        auto *single = screen.find(QStringLiteral("singlePane"));
        ASSERT_NE(single, nullptr);
        EXPECT_TRUE(single->isVisible());
        EXPECT_NE(screen.find(QStringLiteral("bottomNavigationBar")), nullptr);
        expectClean(screen, warnings, QStringLiteral("messages frame"));
    }
    BottomNavigationModel::setCountSource({});
}

TEST_F(ScreensTest, AvatarsShowThePictureOrTheirFallback)
{
    QImage red(4, 4, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    AvatarLoader::setFetchForTests([png](AvatarLoader::Kind, QString, QString blob) -> QCoro::Task<QByteArray> {
        return [](QByteArray bytes, bool ok) -> QCoro::Task<QByteArray> {
            if (!ok)
                throw std::runtime_error("Failed to download image: HTTP 404");
            co_return bytes;
        }(png, blob == QStringLiteral("good"));
    });
    for (const char *file : {"UserAvatar", "ConversationAvatar"}) {
        const bool user = std::strcmp(file, "UserAvatar") == 0;
        for (const char *blob : {"good", "missing"}) {
            test::QtWarningCapture warnings;
            QVariantMap properties{{user ? QStringLiteral("userId") : QStringLiteral("conversationId"), kHostile},
                                   {user ? QStringLiteral("profilePictureId") : QStringLiteral("logoId"), QString::fromLatin1(blob)}};
            ScreenUnderTest screen(page("Components", file), properties, QSize(48, 48));
            test::settle(screen.window());
            QQuickItem *picture = nullptr;
            QQuickItem *icon = nullptr;
            for (auto *item : test::allItems(screen.root())) {
                if (item->inherits("tolvic::CircleImage"))
                    picture = item;
                if (item->inherits("QQuickText") && item->isVisible())
                    icon = item;
            }
            ASSERT_NE(picture, nullptr);
            const bool good = std::strcmp(blob, "good") == 0;
            EXPECT_EQ(picture->isVisible(), good) << file << " " << blob;
            EXPECT_EQ(icon != nullptr, !good) << file << " " << blob;
            EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
        }
    }
    AvatarLoader::setFetchForTests({});
}

class RootViewTest : public ScreensTest {
protected:
    void SetUp() override
    {
        ScreensTest::SetUp();
        ServiceRegistry::instance().put<UpdateRepository>(updates);
        updateViewModel = std::make_shared<UpdateViewModel>(updates, clock, UpdateViewModel::DismissedVersionStore{
            [this] { return dismissed; }, [this](QString version) { dismissed = version; }});
        ServiceRegistry::instance().put<UpdateViewModel>(updateViewModel);
    }

    struct Updates : UpdateRepository {
        std::optional<UpdateInfo> next;
        QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override { return answer(next); }
        static QCoro::Task<std::optional<UpdateInfo>> answer(std::optional<UpdateInfo> info) { co_return info; }
    };
    std::shared_ptr<Updates> updates = std::make_shared<Updates>();
    ManualClock clock;
    std::optional<QString> dismissed;
    std::shared_ptr<UpdateViewModel> updateViewModel;
};

QQuickItem *findIn(QQuickWindow *window, const QString &name)
{
    // The window's root item holds the application's content and the popups' overlay.
    for (auto *item : test::allItems(window->contentItem())) {
        if (item->objectName() == name)
            return item;
    }
    return nullptr;
}

TEST_F(RootViewTest, SignInResetAndUpdatesThroughTheRealWindow)
{
    test::QtWarningCapture warnings;
    RootView view = startRootView(AppRoute::login, true);
    ASSERT_NE(view.window, nullptr);
    test::settle(view.window);
    auto *stack = findIn(view.window, QStringLiteral("routeStack"));
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    EXPECT_EQ(view.router->currentRoute(), QStringLiteral("/login"));

    // A server failure with markup in its text shows as plain text in the toast.
    auto *login = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
    ASSERT_NE(login, nullptr);
    login->emailUpdated(QStringLiteral("alice@demo.tolvic.test"));
    login->passwordUpdated(QStringLiteral("Secret#12"));
    auth->failure = std::make_exception_ptr(GraphQLException(kHostile));
    login->loginButtonClicked();
    test::settle(view.window);
    EXPECT_TRUE(test::showsText(view.window->contentItem(), kHostile));

    // Forgot password, then back, keeps the sign-in page; the reset page goes.
    login->forgotPasswordClicked();
    test::settle(view.window);
    EXPECT_EQ(stack->property("depth").toInt(), 2);
    view.router->back();
    test::settle(view.window);
    EXPECT_EQ(stack->property("depth").toInt(), 1);

    // An optional update is offered once, with the server's texts as plain text; Escape closes it.
    updates->next = UpdateInfo{QStringLiteral("1.0.0"), kHostile, false};
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    auto *dialog = view.window->findChild<QObject *>(QStringLiteral("updateDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_TRUE(test::showsText(view.window->contentItem(), QStringLiteral("Latest available: ") + kHostile));
    QTest::keyClick(view.window, Qt::Key_Escape);
    EXPECT_TRUE(test::processEventsUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_FALSE(dismissed.has_value());

    // Sign-in reaches the messages frame with nothing behind it.
    auth->failure = nullptr;
    login->loginButtonClicked();
    test::settle(view.window);
    EXPECT_EQ(view.router->currentRoute(), QStringLiteral("/messages"));
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    EXPECT_NE(findIn(view.window, QStringLiteral("bottomNavigationBar")), nullptr);

    // A forced update covers everything until a check no longer reports it.
    auto *forced = findIn(view.window, QStringLiteral("forceUpdateScreen"));
    ASSERT_NE(forced, nullptr);
    EXPECT_FALSE(forced->isVisible());
    updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), true};
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    EXPECT_TRUE(forced->isVisible());
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_EQ(forced->parentItem()->childAt(300, 300), forced);
    EXPECT_EQ(forced->size(), view.window->size());

    // Sign-out from anywhere returns to a fresh sign-in.
    view.router->replaceAll(QStringLiteral("/login"));
    test::settle(view.window);
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    auto *fresh = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->state().email.isEmpty());

    EXPECT_TRUE(test::richTextItems(view.window->contentItem()).isEmpty()) << qPrintable(test::richTextItems(view.window->contentItem()).join(u'\n'));
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    view.engine.reset();
}

} // namespace
} // namespace tolvic
