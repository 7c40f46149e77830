// The window's sign-in, sign-out and forced update against the local API server, with the engine
// the application starts (sign-in services, database, key-file secrets, both Olm implementations)
// and the real root view offscreen.
#include "backend/app_config.h"
#include "backend/async/clock.h"
#include "backend/box/box_store.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/native/native_bridge.h"
#include "backend/prefs.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/repository/session/session_controller.h"
#include "backend/repository/session/sign_in_services.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "backend/update/update_repository.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "support/local_api_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/account/forgot_password_view_model.h"
#include "ui/account/login_view_model.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace tolvic {
namespace {

// SetUp seeds these on the server and signInThroughTheWindow types the same values, so both sides
// stay equal. They must be Latin-1 text, since typeInto sends each character through toLatin1.
const QString kEmail = QStringLiteral("alice@demo.tolvic.test");
const QString kPassword = QStringLiteral("Demo#pass1");
// Passed to the update repository as the running version and, in SetUp, to the server as both its
// latest and its supported version, so a test starts with nothing to update.
const QString kInstalledVersion = QStringLiteral("1.0.0");

// Types into the field named `name` key by key, so the screen's change handlers run.
void typeInto(QQuickWindow *window, const QString &name, const QString &text)
{
    // A failed ASSERT leaves this helper but not the test that called it, which carries on with
    // the failure recorded.
    QQuickItem *field = test::findAnyNamed(window->contentItem(), name);
    ASSERT_NE(field, nullptr) << qPrintable(name);
    QQuickItem *input = nullptr;
    // The named item may be a styled wrapper, while the keys have to reach the text input inside
    // it. That class is private to Qt Quick, so it is matched by its name.
    for (auto *item : test::allItems(field)) {
        if (item->inherits("QQuickTextInput")) {
            input = item;
            break;
        }
    }
    ASSERT_NE(input, nullptr) << qPrintable(name);
    // Key events sent to a window go to the item with active focus; without this the text would
    // land in whichever field had it before.
    input->forceActiveFocus();
    for (QChar c : text)
        QTest::keyClick(window, c.toLatin1());
    test::settle(window);
}

// One API server and one start of the native libraries serve the whole suite. Each test gets its
// own directory, registry contents and root view, and TearDown takes these apart again so that
// nothing open is carried into the next test.
class SignInFlowTest : public ::testing::Test {
protected:
    // Runs once before the first test. A server that does not start is not reported here:
    // serverStarted stays false and the assertion in SetUp fails each test with the server's own
    // error text.
    static void SetUpTestSuite()
    {
        server = new test::LocalApiServer();
        serverStarted = server->start();
        if (!serverStarted)
            return;
        test::runSync(NativeBridge::init());
        test::runSync(olmInit());
        test::runSync(vodozemacInit());
    }

    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // The order matters. The server gets its data first, then the configuration and secrets enter
    // the registry, then the preferences open, and the services and the view that build on all of
    // these come last.
    void SetUp() override
    {
        ASSERT_TRUE(serverStarted) << server->errorText().toStdString();
        ASSERT_TRUE(dir.isValid());
        // The server outlives the test, so devices and versions left by an earlier one have to go
        // before the new data is seeded.
        server->reset();
        // The id "alice" is what serverDevices filters on and what the preferences are later
        // compared with. The user's companyId has to match the id of the company seeded beside it;
        // the empty QJsonValue is sent as null.
        server->seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", "demo"}, {"name", "Demo"}, {"organizationId", QJsonValue()}}}},
                                 {"users", QJsonArray{QJsonObject{{"id", "alice"},
                                                                  {"email", kEmail},
                                                                  {"password", kPassword},
                                                                  {"firstName", "Alice"},
                                                                  {"lastName", "Demo"},
                                                                  {"companyId", "demo"},
                                                                  {"phone", "+4930123"}}}}});
        setVersions(kInstalledVersion, kInstalledVersion);

        ServiceRegistry &registry = ServiceRegistry::instance();
        registry.reset(true);
        registry.put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(environment()))), true);
        // Set before Prefs::init, because the preferences live in a box file under this directory.
        BoxStore::instance().setHomeDirectory(dir.path());
        registry.put<SecretStore>(test::runSync(SecretStore::open(dir.path(), SecretStore::Backend::KeyFile)), true);
        test::runSync(Prefs::init());
        // The controller is kept so that TearDown can stop the session before the view and the
        // services go.
        sessions = registerSignInServices();
        auto updates = registry.put<UpdateRepository>(std::make_shared<UpdateRepositoryImpl>(kInstalledVersion));
        updateViewModel = registry.put<UpdateViewModel>(std::make_shared<UpdateViewModel>(updates, Clock::system()));

        view = startRootView(AppRoute::login, true);
        ASSERT_NE(view.window, nullptr);
        test::settle(view.window);
    }

    // GoogleTest calls this even when an ASSERT in SetUp failed, so sessions may still be null
    // here. A running session is stopped first, while the view, preferences and boxes it may use
    // are still there.
    void TearDown() override
    {
        if (sessions)
            test::runSync(sessions->stop());
        // The engine goes before the router, so the QML is gone while the view models it binds to
        // still exist.
        view.engine.reset();
        view.router.reset();
        updateViewModel.reset();
        sessions.reset();
        // The router and its view models go with deleteLater once the registry lets go of them.
        ServiceRegistry::instance().remove<ScreenNavigator>();
        // Both interfaces have to be removed, as a reference left under either one would keep the
        // router alive past the drain below.
        ServiceRegistry::instance().remove<Navigator>();
        // Runs the pending deleteLater calls now, before the preferences and boxes close under the
        // objects being destroyed.
        test::drainEvents();
        Prefs::reset();
        BoxStore::instance().closeAll();
        // Releases the remaining services, among them the registry's own reference to the update
        // view model; the second drain then deletes what they handed to deleteLater.
        ServiceRegistry::instance().reset(true);
        test::drainEvents();
    }

    // The environment the start-up reads from its configuration, with every address on the server.
    static nlohmann::ordered_json environment()
    {
        nlohmann::ordered_json env = nlohmann::ordered_json::object();
        env["ENV_NAME"] = "UNIT";
        env["GATEWAY_URL"] = server->graphqlUrl().toString().toStdString();
        env["SYNC_URL"] = server->graphqlUrl().toString().toStdString();
        // Swaps the path and keeps scheme, host and port: an address ending in /realtime becomes
        // the same one ending in /graphql.
        env["WS_URL"] = server->realtimeUrl().toString().replace(QStringLiteral("/realtime"), QStringLiteral("/graphql")).toStdString();
        env["NEW_WS_URL"] = server->realtimeUrl().toString().toStdString();
        env["POC_URL"] = server->baseUrl().toString().toStdString();
        env["ALLOW_SCREENSHOTS"] = true;
        env["WEBSOCKET_ENABLED"] = true;
        env["USE_VODOZEMAC"] = true;
        return env;
    }

    // Changes what the server reports, not what the application knows: the view model sees new
    // versions at its next checkForUpdate. An installed version below `supported` is forced to
    // update, as with 1.0.0 against 2.0.0.
    static void setVersions(const QString &available, const QString &supported)
    {
        server->control(
            "POST", QStringLiteral("config"),
            QJsonObject{{"versions", QJsonObject{{"latestAvailableDesktop", available}, {"latestSupportedDesktop", supported}}}});
    }

    // Reads the devices from the server's own state, so a test can check what a sign-in really
    // registered without relying on what the client stored.
    QJsonArray serverDevices()
    {
        QJsonArray out;
        for (const auto &device : server->state().value(QStringLiteral("devices")).toArray()) {
            if (device.toObject().value(QStringLiteral("userId")).toString() == QLatin1String("alice"))
                out.append(device);
        }
        return out;
    }

    // Types the demo user's credentials into the sign-in screen and clicks "Log in"; answers once
    // the router left the sign-in route or the attempt ended.
    void signInThroughTheWindow()
    {
        // The sign-in screen has to be the bottom entry of the route stack, since its view model
        // is taken from index 0.
        ASSERT_EQ(view.router->currentRoute(), QStringLiteral("/login"));
        auto *login = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
        ASSERT_NE(login, nullptr);
        typeInto(view.window, QStringLiteral("emailField"), kEmail);
        typeInto(view.window, QStringLiteral("passwordField"), kPassword);
        QQuickItem *button = test::findAnyNamed(view.window->contentItem(), QStringLiteral("loginButton"));
        ASSERT_NE(button, nullptr);
        // The button must have become enabled through the typing above; a click on a disabled one
        // would do nothing and the wait below would say little about why.
        ASSERT_TRUE(button->isEnabled());
        test::click(button);
        // Ending on either outcome keeps a refused sign-in from using up the 15 seconds. The route
        // is tested first on purpose: once it has changed, the sign-in view model may be gone, and
        // the short circuit keeps `login` from being read.
        EXPECT_TRUE(test::processEventsUntil(
            [&] { return view.router->currentRoute() != QLatin1String("/login") || !login->state().loading; }, 15000));
        test::settle(view.window);
    }

    // Shared by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
    static inline test::LocalApiServer *server = nullptr;
    static inline bool serverStarted = false;

    // Holds the boxes and the key file. It is removed with the fixture object, which is after
    // TearDown has closed the boxes.
    QTemporaryDir dir;
    std::shared_ptr<SessionController> sessions;
    std::shared_ptr<UpdateViewModel> updateViewModel;
    RootView view;
};

TEST_F(SignInFlowTest, SigningInReachesMessagesAndSigningOutReturnsToSignIn)
{
    auto *stack = test::findAnyNamed(view.window->contentItem(), QStringLiteral("routeStack"));
    ASSERT_NE(stack, nullptr);
    // The starting point for the count below: the one device found later can then only come from
    // this sign-in.
    EXPECT_TRUE(serverDevices().isEmpty());

    signInThroughTheWindow();
    ASSERT_EQ(view.router->currentRoute(), QStringLiteral("/messages"));
    // A depth of 1 means that the messages screen replaced the sign-in screen instead of being
    // pushed over it, so there is no way back to it.
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    EXPECT_NE(test::findAnyNamed(view.window->contentItem(), QStringLiteral("bottomNavigationBar")), nullptr);
    // The sign-in registered this device on the server and kept who is signed in.
    const QJsonArray devices = serverDevices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(Prefs::isLoggedIn());
    EXPECT_EQ(Prefs::loggedInUserId(), std::optional<QString>(QStringLiteral("alice")));
    // The id kept locally must be the one the server gave out, not merely some id.
    EXPECT_EQ(Prefs::loggedInDeviceId(), std::optional<QString>(devices.at(0).toObject().value(QStringLiteral("id")).toString()));
    EXPECT_TRUE(sessions->current().has_value());

    // Signs out through the repository rather than a button; the window has to follow by itself.
    auto auth = ServiceRegistry::instance().find<AuthRepository>();
    test::runSync(auth->logout());
    test::settle(view.window);
    EXPECT_EQ(view.router->currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(stack->property("depth").toInt(), 1);
    // Fetched anew, because the earlier view model left with its route. The empty address shows
    // that nothing typed before the sign-in comes back.
    auto *fresh = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->state().email.isEmpty());
    EXPECT_FALSE(Prefs::isLoggedIn());
    EXPECT_FALSE(sessions->current().has_value());
}

// Calls the view model directly instead of typing, as the subject here is the answer to a refusal
// and not the input fields.
TEST_F(SignInFlowTest, RefusedSignInsShowTheServersMessage)
{
    ASSERT_EQ(view.router->currentRoute(), QStringLiteral("/login"));
    auto *login = qobject_cast<LoginViewModel *>(view.router->viewModelAt(0));
    ASSERT_NE(login, nullptr);
    auto *toasts = view.window->findChild<ToastHost *>();
    ASSERT_NE(toasts, nullptr);
    // A wrong password, an address nobody has, and one of a domain nobody has: the server answered,
    // so the screen says what it answered, not that the network is down.
    for (const auto &[email, password] :
         {std::pair{kEmail, QStringLiteral("Wrong#pass1")}, std::pair{QStringLiteral("nobody@demo.tolvic.test"), kPassword},
          std::pair{QStringLiteral("nobody@elsewhere.test"), kPassword}}) {
        // Empties the list so that the single toast expected below belongs to this attempt. Row 0
        // is dismissed each time because the rows behind it move up.
        while (toasts->rowCount() > 0)
            toasts->dismiss(toasts->data(toasts->index(0), ToastHost::IdRole).toInt());
        login->emailUpdated(email);
        login->passwordUpdated(password);
        login->loginButtonClicked();
        EXPECT_TRUE(test::processEventsUntil([&] { return !login->state().loading; }, 15000));
        EXPECT_EQ(view.router->currentRoute(), QStringLiteral("/login"));
        ASSERT_EQ(toasts->rowCount(), 1) << qPrintable(email);
        // All three cases must read the same, so the message does not tell whether an address has
        // an account.
        EXPECT_EQ(toasts->messageAt(0), QStringLiteral("Invalid email or password")) << qPrintable(email);
    }
    EXPECT_FALSE(Prefs::isLoggedIn());
    EXPECT_TRUE(serverDevices().isEmpty());

    // The reset flow answers an unknown address like a known one: on to the next step.
    while (toasts->rowCount() > 0)
        toasts->dismiss(toasts->data(toasts->index(0), ToastHost::IdRole).toInt());
    login->forgotPasswordClicked();
    test::settle(view.window);
    ASSERT_EQ(view.router->currentRoute(), QStringLiteral("/forgotPasswordEmail"));
    // Index 1, because the reset screen is opened on top of the sign-in screen, which stays at
    // index 0.
    auto *reset = qobject_cast<ForgotPasswordViewModel *>(view.router->viewModelAt(1));
    ASSERT_NE(reset, nullptr);
    reset->emailUpdated(QStringLiteral("nobody@demo.tolvic.test"));
    reset->sendResetCodeClicked();
    EXPECT_TRUE(test::processEventsUntil([&] { return view.router->currentRoute() == QLatin1String("/forgotPasswordPasswords"); }, 15000));
    // The message is streamed only when the check fails, and then there is a row 0 to read.
    EXPECT_EQ(toasts->rowCount(), 0) << qPrintable(toasts->messageAt(0));
}

TEST_F(SignInFlowTest, ForcedUpdateSetOnTheServerCoversTheWindow)
{
    signInThroughTheWindow();
    ASSERT_EQ(view.router->currentRoute(), QStringLiteral("/messages"));
    // The forced-update layer stands on the window's popup layer while it is shown.
    const auto forcedShown = [&] { return test::findNamed(view.window->contentItem(), QStringLiteral("forceUpdateScreen")); };

    // The installed version is the supported one: nothing to force.
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    EXPECT_FALSE(updateViewModel->state().showsForcedUpdate());
    EXPECT_EQ(forcedShown(), nullptr);

    // The server now supports nothing below 2.0.0.
    setVersions(QStringLiteral("2.1.0"), QStringLiteral("2.0.0"));
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    ASSERT_TRUE(updateViewModel->state().showsForcedUpdate());
    EXPECT_EQ(updateViewModel->state().currentVersion(), kInstalledVersion);
    EXPECT_EQ(updateViewModel->state().latestVersion(), QStringLiteral("2.1.0"));
    QQuickItem *forced = forcedShown();
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(forced->size(), view.window->size());
    // Whatever the screen shows, the forced-update layer is what a click hits: the top popup of
    // the window's popup layer (its top layer), filled by the screen.
    QQuickItem *layer = forced->parentItem();
    ASSERT_NE(layer, nullptr);
    ASSERT_NE(layer->parentItem(), nullptr);
    // childAt answers the topmost visible child at a point. The centre of the window is tested
    // twice: the layer must win among its siblings, and the screen must win inside the layer.
    EXPECT_EQ(layer->parentItem()->childAt(view.window->width() / 2, view.window->height() / 2), layer);
    EXPECT_EQ(layer->childAt(view.window->width() / 2, view.window->height() / 2), forced);

    // Once the server supports the installed version again, the layer goes.
    setVersions(QStringLiteral("2.1.0"), kInstalledVersion);
    test::runSync(updateViewModel->checkForUpdate());
    test::settle(view.window);
    EXPECT_FALSE(updateViewModel->state().showsForcedUpdate());
    // Uses the pointer found earlier, so this relies on the screen being hidden rather than
    // destroyed when it goes.
    EXPECT_FALSE(forced->isVisible());
}

} // namespace
} // namespace tolvic
