/*
 * Checks the router's stack of routes together with the view models that belong to its entries.
 * Each test starts from an emptied service registry holding a fake sign-in repository and a new
 * router, then drives the router by route name or by calling the view models as a screen would.
 * The results are read back from the depth, the current route, the router's signals and the view
 * model on top. A view model that is left is closed at once but deleted only when deferred deletes
 * are delivered, and several tests depend on that gap.
 */
#include "backend/service_registry.h"
#include "support/run_task.h"
#include "ui/account/forgot_password_view_model.h"
#include "ui/account/forgot_password_code_view_model.h"
#include "ui/account/forgot_password_new_password_view_model.h"
#include "ui/account/login_view_model.h"
#include "ui/routes/app_route.h"
#include "ui/routes/app_router.h"
#include "ui_fakes.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QJSValue>
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

class RoutesTest : public ::testing::Test {
protected:
    // The registry is a process-wide singleton, so it is emptied first in case an earlier test
    // left something in it. The repository and the navigator go in before any test opens a route.
    void SetUp() override
    {
        ServiceRegistry::instance().reset(true);
        ServiceRegistry::instance().put<AuthRepository>(auth);
        router = std::make_shared<AppRouter>();
        ServiceRegistry::instance().put<ScreenNavigator>(router);
    }
    void TearDown() override
    {
        // The fixture gives up its own reference before the registry is emptied; events still
        // queued are then run here and not in the next test.
        router.reset();
        ServiceRegistry::instance().reset(true);
        test::drainEvents();
    }

    // The view model of the topmost entry, or null when it is of another type. A non-null answer
    // therefore also proves which screen is on top. The router keeps ownership.
    template<typename T>
    T *top() const
    {
        return qobject_cast<T *>(router->viewModelAt(router->depth() - 1));
    }

    std::shared_ptr<test::FakeAuthRepository> auth = std::make_shared<test::FakeAuthRepository>();
    std::shared_ptr<AppRouter> router;
};

// Each name is checked in both directions, so a route whose two mappings disagree fails here. An
// unknown name gives an empty optional, not a default route.
TEST(AppRoutes, NamesAreSlashAndTheValueName)
{
    const std::pair<AppRoute, const char *> names[] = {
        {AppRoute::login, "/login"},
        {AppRoute::forgotPasswordEmail, "/forgotPasswordEmail"},
        {AppRoute::forgotPasswordCode, "/forgotPasswordCode"},
        {AppRoute::forgotPasswordPasswords, "/forgotPasswordPasswords"},
        {AppRoute::messages, "/messages"},
        {AppRoute::contacts, "/contacts"},
        {AppRoute::settings, "/settings"},
    };
    for (const auto &[route, name] : names) {
        EXPECT_EQ(routeName(route), QString::fromLatin1(name));
        EXPECT_EQ(routeFromName(QString::fromLatin1(name)), route);
    }
    EXPECT_FALSE(routeFromName(QStringLiteral("/nowhere")).has_value());
}

// A view model that reaches QML through the router (as an answer or a page's property) stays the
// router's: a script that fetches it and lets it go must not have it collected under the entry.
TEST_F(RoutesTest, QmlsCollectorLeavesTheRoutersViewModelsAlone)
{
    router->replaceAll(QStringLiteral("/login"));
    router->open(QStringLiteral("/forgotPasswordEmail"));
    // A QPointer turns null when its object is deleted, which is how a collected view model would
    // show up below.
    const QPointer<QObject> bottom = router->viewModelAt(0);
    const QPointer<QObject> top = router->viewModelAt(1);
    ASSERT_FALSE(bottom.isNull());
    ASSERT_FALSE(top.isNull());
    {
        QJSEngine engine;
        // newQObject() hands a parentless object to the script engine unless its ownership was set
        // before. The router belongs to a shared_ptr, so it is marked as C++ owned first. The
        // page's view model is wrapped without such a mark here, because its ownership is what the
        // test checks.
        QJSEngine::setObjectOwnership(router.get(), QJSEngine::CppOwnership);
        engine.globalObject().setProperty(QStringLiteral("router"), engine.newQObject(router.get()));
        engine.globalObject().setProperty(QStringLiteral("page"), engine.newQObject(top.data()));
        // Whichever way a script can reach them, it drops them again.
        const QJSValue reached = engine.evaluate(
            QStringLiteral("(function() { try { return router.viewModelAt(0) !== null } catch (e) { return 'not callable' } })()"));
        // The script catches its own exception, so this holds both when the call works and when
        // viewModelAt() cannot be called from script.
        EXPECT_FALSE(reached.isError()) << qPrintable(reached.toString());
        // With the global property gone, the script holds no reference to the page and the
        // collector is free to take its wrapper.
        engine.globalObject().deleteProperty(QStringLiteral("page"));
        engine.collectGarbage();
        // Objects deleted through deleteLater() go only when this event is delivered, so it is
        // sent before looking. The engine is destroyed at the end of the block, which tests that
        // moment too.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_FALSE(bottom.isNull());
    EXPECT_FALSE(top.isNull());
    EXPECT_EQ(router->viewModelAt(0), bottom.data());
    EXPECT_EQ(router->viewModelAt(1), top.data());
}

TEST_F(RoutesTest, OpeningTheCurrentRouteDoesNothing)
{
    // The spy is in place before the first route, so the single signal expected below is from the
    // first open(): replaceAll() emits no pushed, and neither does the repeated open().
    QSignalSpy pushed(router.get(), &AppRouter::pushed);
    router->replaceAll(QStringLiteral("/login"));
    router->open(QStringLiteral("/forgotPasswordEmail"));
    auto *first = top<ForgotPasswordViewModel>();
    ASSERT_NE(first, nullptr);
    router->open(QStringLiteral("/forgotPasswordEmail"));
    EXPECT_EQ(router->depth(), 2);
    EXPECT_EQ(top<ForgotPasswordViewModel>(), first);
    EXPECT_EQ(pushed.count(), 1);
}

// Walks the reset steps in their order: email, new password, code. The email is typed once and has
// to arrive at both later steps, the password at the last one.
TEST_F(RoutesTest, ArgumentsReachTheNextStepsViewModel)
{
    router->replaceAll(QStringLiteral("/login"));
    router->open(QStringLiteral("/forgotPasswordEmail"));
    auto *email = top<ForgotPasswordViewModel>();
    email->emailUpdated(QStringLiteral("ann@example.com"));
    email->sendResetCodeClicked();
    // No events are run between the click and this check, so the fake repository's answer has to
    // lead to the next route within the call itself.
    ASSERT_EQ(router->currentRoute(), QStringLiteral("/forgotPasswordPasswords"));
    auto *passwords = top<ForgotPasswordNewPasswordViewModel>();
    ASSERT_NE(passwords, nullptr);
    EXPECT_EQ(passwords->state().email, QStringLiteral("ann@example.com"));
    passwords->newPasswordUpdated(QStringLiteral("Secret#12"));
    passwords->newPasswordConfirmUpdated(QStringLiteral("Secret#12"));
    passwords->sendClicked();
    auto *code = top<ForgotPasswordCodeViewModel>();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->state().email, QStringLiteral("ann@example.com"));
    EXPECT_EQ(code->state().password, QStringLiteral("Secret#12"));

    // Back returns to the step as it was left; its view model is the same one.
    router->back();
    // Comparing pointers shows that back() uncovers the old entry and does not build a new view
    // model with copied values.
    EXPECT_EQ(top<ForgotPasswordNewPasswordViewModel>(), passwords);
    EXPECT_EQ(passwords->state().newPassword, QStringLiteral("Secret#12"));
    router->back();
    EXPECT_EQ(top<ForgotPasswordViewModel>(), email);
    EXPECT_EQ(email->state().email, QStringLiteral("ann@example.com"));
}

TEST_F(RoutesTest, AStepOpenedWithoutArgumentsUsesEmptyTexts)
{
    router->replaceAll(QStringLiteral("/forgotPasswordCode"));
    auto *code = top<ForgotPasswordCodeViewModel>();
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->state().email.isEmpty());
    EXPECT_TRUE(code->state().password.isEmpty());
    // An argument that is not a map is treated like none: the route still opens, its email is
    // empty and looking up a key gives an empty optional.
    router->replaceAll(QStringLiteral("/forgotPasswordPasswords"), QStringLiteral("not a map"));
    EXPECT_TRUE(top<ForgotPasswordNewPasswordViewModel>()->state().email.isEmpty());
    EXPECT_FALSE(router->getRouteArgument(QStringLiteral("email")).has_value());
}

TEST_F(RoutesTest, LeavingARouteClosesItsViewModelAndAVisitStartsFresh)
{
    router->replaceAll(QStringLiteral("/login"));
    // The pointer must outlast its object here: it is read once after closing and again after the
    // deletion, where it has to be null.
    QPointer<LoginViewModel> first = top<LoginViewModel>();
    first->emailUpdated(QStringLiteral("typed"));
    router->replaceAll(QStringLiteral("/messages"));
    EXPECT_TRUE(first->isClosed());
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<LoginViewModel>());
    // Closing and unregistering happen inside replaceAll(), but the object itself goes only with
    // this event, so isClosed() has to be read before it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    router->replaceAll(QStringLiteral("/login"));
    auto *second = top<LoginViewModel>();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->state().email.isEmpty());
    EXPECT_EQ(router->depth(), 1);

    // Sign-out while on sign-in replaces it by a fresh one too.
    router->replaceAll(QStringLiteral("/login"));
    EXPECT_NE(top<LoginViewModel>(), nullptr);
    // This plain pointer can still be read because no deferred delete was delivered since the
    // route was replaced. Unlike open(), replaceAll() with the current route does build a new
    // entry.
    EXPECT_TRUE(second->isClosed());
}

// Starts from a stack of four entries, filled by passing the arguments directly instead of typing
// through each step. Sending the code must bring the depth from 4 to 1, with a sign-in view model
// on top and the code step's one unregistered.
TEST_F(RoutesTest, ResetEndsWithOnlyAFreshSignInLeft)
{
    router->replaceAll(QStringLiteral("/login"));
    router->open(QStringLiteral("/forgotPasswordEmail"));
    router->open(QStringLiteral("/forgotPasswordPasswords"), QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.cd")}});
    router->open(QStringLiteral("/forgotPasswordCode"), QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.cd")},
                                                                    {QStringLiteral("newPassword"), QStringLiteral("Secret#12")}});
    auto *code = top<ForgotPasswordCodeViewModel>();
    code->codeUpdated(QStringLiteral("123456"));
    code->sendClicked();
    EXPECT_EQ(router->depth(), 1);
    EXPECT_EQ(router->currentRoute(), QStringLiteral("/login"));
    EXPECT_NE(top<LoginViewModel>(), nullptr);
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<ForgotPasswordCodeViewModel>());
}

TEST_F(RoutesTest, SignInReachesMessagesWithNothingBehindIt)
{
    router->replaceAll(QStringLiteral("/login"));
    auto *login = top<LoginViewModel>();
    login->emailUpdated(QStringLiteral("alice@demo.tolvic.test"));
    login->passwordUpdated(QStringLiteral("Secret#12"));
    login->loginButtonClicked();
    EXPECT_EQ(router->currentRoute(), QStringLiteral("/messages"));
    // A depth of 1 means sign-in was replaced and not covered, so back() cannot lead to it.
    EXPECT_EQ(router->depth(), 1);
    EXPECT_TRUE(login->isClosed());
}

TEST_F(RoutesTest, RoutesWithoutAScreenAreRefused)
{
    router->replaceAll(QStringLiteral("/messages"));
    // The spy is created after the first replaceAll(), so a count of 0 speaks only for the two
    // refused names.
    QSignalSpy replaced(router.get(), &AppRouter::replaced);
    router->replaceAll(QStringLiteral("/somewhere"));
    router->open(QStringLiteral("/nowhere"));
    EXPECT_EQ(router->currentRoute(), QStringLiteral("/messages"));
    EXPECT_EQ(replaced.count(), 0);
}

// The last entry has to stay, and its view model has to stay open: closing it would leave the
// screen shown with a dead one.
TEST_F(RoutesTest, BackOnTheLastRouteDoesNothing)
{
    router->replaceAll(QStringLiteral("/login"));
    router->back();
    EXPECT_EQ(router->currentRoute(), QStringLiteral("/login"));
    EXPECT_FALSE(top<LoginViewModel>()->isClosed());
}

} // namespace
} // namespace tolvic
