/*
 * Runs sign-in, device restore, sign-out and password reset through the repository against an
 * in-process HTTP server and checks the traces they leave. A sign-in resolves the tenant
 * addresses, then either restores the device id stored for the e-mail or logs in afresh, clears
 * out old desktop and web devices and registers a new one. The tests compare three sides: the
 * order of requests, the devices the server holds, and the local state in preferences, database
 * and service registry. The journal records when the sync and websocket loops start and stop.
 * Several tests sign in more than once, so they clear the request log or the journal just before
 * the step they measure.
 */
#include "backend/repository/sign_in_fixture.h"

#include "backend/async/task_scope.h"
#include "backend/box/box_store.h"
#include "backend/database/database.h"
#include "backend/graphql/graphql_client.h"
#include "backend/prefs.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/secrets/secret_cipher.h"
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"

#include "support/fake_http_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QFile>
#include <QJsonDocument>

namespace tolvic {
namespace {

using test::FakeHttpServer;
using test::runSync;

// Runs the query to its end, so the caller gets a plain value. An absent row comes back as an
// empty optional, which callers assert on before reading its fields.
std::optional<User> userRow(const std::shared_ptr<Database> &database, const QString &id)
{
    return runSync(database->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), {id})));
}

// Reads the whole table without a user filter, so a row of a wrong account would show up in the
// count. The ordering makes the result repeatable.
std::vector<UserDevice> deviceRows(const std::shared_ptr<Database> &database)
{
    return runSync(database->get<UserDevice>(Query(QStringLiteral("SELECT * FROM user_device ORDER BY id"))));
}

// Turns the outcome of a call into one comparable text. The prefix tells which exception type
// arrived, so a test pins the type along with the message; other standard exceptions give their
// bare text. Handlers are tried in order, so the general one has to stay last.
QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const GraphQLException &error) {
        return QStringLiteral("GraphQLException: ") + error.message();
    } catch (const NetworkException &error) {
        return QStringLiteral("NetworkException: ") + error.message();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    // A call that succeeds by mistake yields this text, and the comparison then fails with a
    // readable difference.
    return QStringLiteral("(no failure)");
}

using AuthRepositoryTest = test::SignInTest;

// A first sign-in of this installation registers a new desktop device with 100 one-time keys,
// writes the user and the account's devices, stores the new device's tokens (sealed) and ids,
// and starts the signed-in loops on one session whose parts are the registered ones.
TEST_F(AuthRepositoryTest, FreshSignInRegistersTheDeviceAndStartsTheSession)
{
    // The phone is a device the sign-in must leave alone. Its id is also what tells the old device
    // from the new one below.
    const QString phoneId = seedDevices(QStringLiteral("ann"), {QStringLiteral("PHONE")}).first();

    login(kAnn);

    // The devices are listed twice, before and after the registration. No deletion stands between
    // them because the account has only a phone.
    EXPECT_EQ(requests(), (QStringList{"tenant", "LoginMutation", "AllDevicesQuery", "AddDeviceMutation", "AllDevicesQuery"}));
    const QJsonArray devices = serverDevicesOf(QStringLiteral("ann"));
    ASSERT_EQ(devices.size(), 2);
    // With exactly two devices asserted above, the one whose id is not the phone's must be the new
    // one.
    QJsonObject added;
    for (const auto &device : devices) {
        if (device.toObject().value(QStringLiteral("id")).toString() != phoneId)
            added = device.toObject();
    }
    EXPECT_EQ(added.value(QStringLiteral("deviceType")).toString(), QStringLiteral("DESKTOP"));
    EXPECT_EQ(added.value(QStringLiteral("deviceName")).toString(), AuthRepositoryImpl::deviceName());
    // Comparing with deviceName() alone would accept whatever text it returns, so the prefix is
    // pinned too. This ties the expectation to a Linux build.
    EXPECT_TRUE(added.value(QStringLiteral("deviceName")).toString().startsWith(QStringLiteral("Linux (")));
    EXPECT_EQ(added.value(QStringLiteral("preKeyCount")).toInt(), 100);
    const QString deviceId = added.value(QStringLiteral("id")).toString();

    EXPECT_EQ(Prefs::loggedInUserId(), QStringLiteral("ann"));
    EXPECT_EQ(Prefs::loggedInDeviceId(), deviceId);
    // This id is stored by e-mail, apart from the logged-in ids. It outlives a sign-out and is
    // what a later restore sends.
    EXPECT_EQ(Prefs::deviceId(QString::fromLatin1(kAnn)), deviceId);
    // The tokens are those the device registration answered: they name the new device.
    const auto tokens = Prefs::getTokens();
    // Both tokens are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(tokens.first && tokens.second);
    EXPECT_EQ(claimsOf(*tokens.first).value(QStringLiteral("did")).toString(), deviceId);
    EXPECT_EQ(claimsOf(*tokens.second).value(QStringLiteral("did")).toString(), deviceId);
    for (const char *key : {"access_token", "refresh_token"}) {
        // Reads the stored text as it is. The same tokens come out of Prefs::getTokens() with
        // readable claims, so this shows that the sealing applies to the stored form.
        const std::optional<QString> raw = rawPreference(QString::fromLatin1(key));
        ASSERT_TRUE(raw);
        EXPECT_TRUE(SecretCipher::isSealed(*raw)) << key;
    }

    const auto database = ServiceRegistry::instance().find<Database>();
    const std::optional<User> user = userRow(database, QStringLiteral("ann"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, QString::fromLatin1(kAnn));
    EXPECT_EQ(user->firstName, QStringLiteral("Ann"));
    EXPECT_EQ(user->phone, QStringLiteral("+4930123"));
    EXPECT_EQ(user->contactStatusId, ContactStatus::unknown);
    ASSERT_TRUE(user->accountPickle);
    EXPECT_FALSE(user->accountPickle->isEmpty());
    const std::vector<UserDevice> rows = deviceRows(database);
    ASSERT_EQ(rows.size(), 2u);
    // The row with the new id must be the desktop and the other one the phone, so swapped types
    // fail even though the row count is right.
    for (const UserDevice &row : rows) {
        EXPECT_EQ(row.userId, QStringLiteral("ann"));
        EXPECT_EQ(row.type, row.id == deviceId ? QStringLiteral("DESKTOP") : QStringLiteral("PHONE"));
        EXPECT_TRUE(row.identityKey && !row.identityKey->isEmpty());
    }

    // The order counts: sync starts before the websocket.
    EXPECT_EQ(*journal, (QStringList{"sync.start", "ws.start"}));
    ASSERT_EQ(sync->sessions.size(), 1u);
    const UserSession &session = sync->sessions.front();
    EXPECT_EQ(session.userId, QStringLiteral("ann"));
    EXPECT_EQ(session.deviceId, deviceId);
    // These compare pointers: the session has to hold the very database and client that are
    // registered, not equal copies.
    EXPECT_EQ(session.database, database);
    EXPECT_EQ(session.client, ServiceRegistry::instance().find<GraphQLClient>());
    EXPECT_FALSE(session.scope->isClosed());
    EXPECT_EQ(ws->sessions.front().client, session.client);

    // The password, both tokens and the account pickle must not appear in the log.
    EXPECT_FALSE(logged(kPassword));
    EXPECT_FALSE(logged(*tokens.first));
    EXPECT_FALSE(logged(*tokens.second));
    EXPECT_FALSE(logged(*user->accountPickle));
}

// Sign-out and sign-in again restores the same device: no new device, the stored phone number and
// account pickle stay, the loops run again on a new session.
TEST_F(AuthRepositoryTest, SignInAfterSignOutRestoresTheSameDevice)
{
    login(kAnn);
    const QString deviceId = *Prefs::loggedInDeviceId();
    auto database = ServiceRegistry::instance().find<Database>();
    // Plants a value the server never sends; its own number for this account is +4930123. If the
    // second sign-in rewrote the row from the server's data, the check below would see that number
    // again.
    runSync(database->execute(Query(QStringLiteral("UPDATE \"user\" SET phone = '+49 kept' WHERE id = 'ann'"))));
    const QString pickle = *userRow(database, QStringLiteral("ann"))->accountPickle;
    logout();
    // Both records are emptied after the sign-out, so the expectations below cover the second
    // sign-in alone.
    server->clearRequestLog();
    journal->clear();

    login(kAnn);

    // A restore neither lists nor registers devices; one mutation replaces the four requests of a
    // fresh sign-in.
    EXPECT_EQ(requests(), (QStringList{"tenant", "RestoreDeviceLoginMutation"}));
    EXPECT_EQ(Prefs::loggedInDeviceId(), deviceId);
    EXPECT_EQ(serverDevicesOf(QStringLiteral("ann")).size(), 1);
    const auto tokens = Prefs::getTokens();
    ASSERT_TRUE(tokens.first);
    EXPECT_EQ(claimsOf(*tokens.first).value(QStringLiteral("did")).toString(), deviceId);
    // The handle has to be fetched again: the sign-out closed the first database and took it out
    // of the registry.
    database = ServiceRegistry::instance().find<Database>();
    const std::optional<User> user = userRow(database, QStringLiteral("ann"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->phone, QStringLiteral("+49 kept"));
    EXPECT_EQ(user->accountPickle, pickle);
    EXPECT_EQ(*journal, (QStringList{"sync.start", "ws.start"}));
    EXPECT_EQ(sync->sessions.back().deviceId, deviceId);
    // The front entry is the session of the first sign-in and the back entry that of the second. A
    // shared scope would mean that the new loops run on a scope already closed.
    EXPECT_NE(sync->sessions.back().scope, sync->sessions.front().scope);
    EXPECT_TRUE(sync->sessions.front().scope->isClosed());
}

// A restore of a device whose account this installation lost (its user row, or the row's account
// pickle) would leave a device that can neither encrypt nor decrypt: it becomes a fresh sign-in of
// a new device, as for a device the server no longer knows.
TEST_F(AuthRepositoryTest, ARestoredDeviceWithoutItsLocalAccountSignsInAsANewDevice)
{
    const char *const damages[] = {"DELETE FROM \"user\" WHERE id = 'ann'", "UPDATE \"user\" SET account_pickle = NULL WHERE id = 'ann'"};
    // In the second round the first login restores the device that the first round ended with,
    // since that round left a whole account behind.
    for (const char *damage : damages) {
        SCOPED_TRACE(damage);
        login(kAnn);
        const QString oldDevice = *Prefs::loggedInDeviceId();
        logout();
        {
            // After the sign-out no database is registered, so the test opens the user's database
            // itself. It is closed again before the next sign-in opens it.
            auto database = SessionController::openUserDatabase(QStringLiteral("ann"));
            runSync(database->execute(Query(QString::fromLatin1(damage))));
            runSync(database->close());
        }
        server->clearRequestLog();

        login(kAnn);

        // The restore is still sent first, and the missing account turns it into a fresh sign-in.
        // The old device is a desktop, so it is deleted before the new one is registered.
        EXPECT_EQ(requests(), (QStringList{"tenant", "RestoreDeviceLoginMutation", "LoginMutation", "AllDevicesQuery",
                                           "DeleteDeviceMutation", "AddDeviceMutation", "AllDevicesQuery"}));
        const QString newDevice = *Prefs::loggedInDeviceId();
        EXPECT_NE(newDevice, oldDevice);
        EXPECT_EQ(Prefs::deviceId(QString::fromLatin1(kAnn)), newDevice);
        // One device deleted and one added leaves one, so the abandoned device does not pile up on
        // the server.
        EXPECT_EQ(serverDevicesOf(QStringLiteral("ann")).size(), 1);
        const std::optional<User> user = userRow(ServiceRegistry::instance().find<Database>(), QStringLiteral("ann"));
        ASSERT_TRUE(user);
        EXPECT_TRUE(user->accountPickle.has_value());
        logout();
    }
}

// Which stored device id the restore tries, and what a refused restore leaves behind. With an
// organization id, the key "<email>|<org>" is the current one and the e-mail alone the legacy one.
// The fresh sign-in that follows a gone device is made to fail, so the stored ids show what the
// fallback itself did.
TEST_F(AuthRepositoryTest, RestoreFallbackTable)
{
    // One row of the table: which ids are stored, how the restore is refused, and what must
    // remain. currentKeptAfter has a meaning only where currentKey is set.
    struct Case {
        const char *name;
        bool currentKey;
        bool legacyKey;
        QString restoreError; // server message armed for the restore; empty: the server's own answer
        bool fallsBack;
        bool currentKeptAfter;
    };
    // The last two rows differ in the server's message: "User 001" makes the sign-in fall back to
    // a fresh one, while "User 002", a wrong password, must surface and keep the stored id.
    const std::vector<Case> cases = {
        {"device under the current key is gone", true, true, {}, true, false},
        {"device under the legacy key is gone", false, true, {}, true, false},
        {"User 001 from the server", true, false, QStringLiteral("AUTH --- User 001 --- no such user device"), true, false},
        {"wrong password is no fallback", true, false, QStringLiteral("User 002 --- Invalid email or password"), false, true},
    };
    const QString email = QString::fromLatin1(kAnn);
    const QString currentKey = email + QStringLiteral("|org-1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seedCompany(QStringLiteral("org-1"));
        // The organization id reaches the preferences through the tenant answer; resolving once
        // without a stored device id does it without signing in.
        runSync(auth->forgotPassword(email));
        // The organization id must be known before the ids are stored, because it decides the key
        // that setDeviceId writes to.
        ASSERT_EQ(Prefs::organizationId(), QStringLiteral("org-1"));
        if (c.currentKey)
            Prefs::setDeviceId(email, QStringLiteral("gone-current"));
        // Written straight into the box, since setDeviceId would now use the current key and not
        // the e-mail alone.
        if (c.legacyKey)
            BoxStore::instance().openBox(Prefs::boxName())->put(BoxKey(email), BoxValue::fromText(QStringLiteral("gone-legacy")));
        if (!c.restoreError.isEmpty())
            server->failNext(QStringLiteral("RestoreDeviceLoginMutation"), 1, c.restoreError);
        server->failNext(QStringLiteral("LoginMutation"), 1, QStringLiteral("SERVER 503 --- Try again later"));
        server->clearRequestLog();

        const QString failure = failureOf([&] { login(email); });

        const QStringList sent = requests();
        // Entries are read by index below. Index 0 is the tenant request and index 1 the restore.
        ASSERT_GE(sent.size(), 2);
        EXPECT_EQ(sent.at(1), QStringLiteral("RestoreDeviceLoginMutation"));
        const QJsonArray log = server->requestLog();
        const QJsonObject restore = log.at(1).toObject().value(QStringLiteral("variables")).toObject();
        // The current key wins when both exist: the first row stores both ids and must send
        // "gone-current". The legacy id is sent just in the second row.
        EXPECT_EQ(restore.value(QStringLiteral("deviceId")).toString(),
                  c.currentKey ? QStringLiteral("gone-current") : QStringLiteral("gone-legacy"));
        EXPECT_EQ(restore.value(QStringLiteral("organizationId")).toString(), QStringLiteral("org-1"));
        if (c.fallsBack) {
            // After the tenant request and the restore, one LoginMutation is left. Its armed
            // failure "SERVER 503 --- Try again later" reaches the caller as "Try again later", so
            // the refusal of the restore itself stays hidden.
            EXPECT_EQ(sent.mid(2), QStringList{"LoginMutation"});
            EXPECT_EQ(failure, QStringLiteral("GraphQLException: Try again later"));
        } else {
            EXPECT_EQ(sent.size(), 2);
            EXPECT_EQ(failure, QStringLiteral("GraphQLException: Invalid email or password"));
        }
        // Traced through the rows: the first and third lose their current id, the second never had
        // one, and the fourth keeps it.
        EXPECT_EQ(Prefs::deviceId(email).has_value(), c.currentKeptAfter && c.currentKey);
        EXPECT_EQ(rawPreference(currentKey).has_value(), c.currentKeptAfter && c.currentKey);
        // The legacy entry stays even in the second row, where its own device turned out to be
        // gone.
        EXPECT_EQ(rawPreference(email), c.legacyKey ? std::optional<QString>(QStringLiteral("gone-legacy")) : std::nullopt);
        EXPECT_FALSE(Prefs::isLoggedIn());
        EXPECT_TRUE(journal->isEmpty());
        // Both keys go, so no id leaks into the next row. Without this, the legacy id of the
        // second row would break the third, which expects none.
        BoxStore::instance().openBox(Prefs::boxName())->deleteAll({BoxKey(email), BoxKey(currentKey)});
    }
}

// A gone device under the current key with a fresh sign-in that succeeds: the new device's id
// replaces it under the current key, the legacy entry stays.
TEST_F(AuthRepositoryTest, FallbackToAFreshSignInStoresTheNewDeviceUnderTheCurrentKey)
{
    seedCompany(QStringLiteral("org-1"));
    const QString email = QString::fromLatin1(kAnn);
    // Called for its tenant request, which stores the organization id. Without it the next line
    // would not write to the current key.
    runSync(auth->forgotPassword(email));
    Prefs::setDeviceId(email, QStringLiteral("gone-current"));
    BoxStore::instance().openBox(Prefs::boxName())->put(BoxKey(email), BoxValue::fromText(QStringLiteral("old-legacy")));
    server->clearRequestLog();

    login(email);

    // The account has no device on the server, so the fresh sign-in has nothing to delete.
    EXPECT_EQ(requests(), (QStringList{"tenant", "RestoreDeviceLoginMutation", "LoginMutation", "AllDevicesQuery", "AddDeviceMutation",
                                       "AllDevicesQuery"}));
    const QString deviceId = *Prefs::loggedInDeviceId();
    EXPECT_NE(deviceId, QStringLiteral("gone-current"));
    // Raw reads by key show where the id went; Prefs::deviceId would not tell the two entries
    // apart.
    EXPECT_EQ(rawPreference(email + QStringLiteral("|org-1")), deviceId);
    EXPECT_EQ(rawPreference(email), QStringLiteral("old-legacy"));
}

// Making room for the new device deletes the account's desktop and web devices, in the order the
// server lists them, and nothing else; a refused deletion stops the sign-in before anything of a
// new device exists.
TEST_F(AuthRepositoryTest, FreshSignInDeletesExactlyTheDesktopAndWebDevices)
{
    // Positions 1, 3 and 4 are the desktop, web and desktop devices that have to go. Phone, tablet
    // and the unknown type stay.
    const QStringList seededIds = seedDevices(QStringLiteral("ann"), {"PHONE", "DESKTOP", "TABLET", "WEB", "DESKTOP", "UNKNOWN"});
    // A desktop of another account, which must survive the sign-in of the first.
    seedDevices(QStringLiteral("ben"), {"DESKTOP"});

    login(kAnn);

    QStringList deleted;
    for (const auto &entry : server->requestLog()) {
        const QJsonObject request = entry.toObject();
        if (request.value(QStringLiteral("operationName")).toString() == QLatin1String("DeleteDeviceMutation"))
            deleted.append(request.value(QStringLiteral("variables")).toObject().value(QStringLiteral("deviceId")).toString());
    }
    // Compared unsorted, so the order of the deletions is checked as well as the choice.
    EXPECT_EQ(deleted, (QStringList{seededIds.at(1), seededIds.at(3), seededIds.at(4)}));
    QStringList remaining;
    for (const auto &device : serverDevicesOf(QStringLiteral("ann")))
        remaining.append(device.toObject().value(QStringLiteral("deviceType")).toString());
    // Sorting takes the server's order out of the comparison. Six devices less three deleted plus
    // one new make four, and the DESKTOP left is the new one.
    remaining.sort();
    EXPECT_EQ(remaining, (QStringList{"DESKTOP", "PHONE", "TABLET", "UNKNOWN"}));
    EXPECT_EQ(serverDevicesOf(QStringLiteral("ben")).size(), 1);
}

// Both seeded devices would have to go, but the first refusal ends the sign-in, so a single
// deletion is sent and both devices remain.
TEST_F(AuthRepositoryTest, RefusedDeletionStopsTheSignInBeforeTheNewDevice)
{
    seedDevices(QStringLiteral("ann"), {"DESKTOP", "WEB"});
    // The refusal is a regular answer with success false, not a server error, which is why the
    // expected text below has no GraphQLException prefix.
    server->respondNext(QStringLiteral("DeleteDeviceMutation"), 1,
                        QJsonObject{{"deleteDevice", QJsonObject{{"operation", "deleteDevice"}, {"success", false}}}});

    EXPECT_EQ(failureOf([&] { login(kAnn); }), QStringLiteral("Unable to make space for new device sign in!"));

    EXPECT_EQ(requests(), (QStringList{"tenant", "LoginMutation", "AllDevicesQuery", "DeleteDeviceMutation"}));
    EXPECT_EQ(serverDevicesOf(QStringLiteral("ann")).size(), 2);
    EXPECT_FALSE(Prefs::isLoggedIn());
    // The LoginMutation had already succeeded at this point, yet none of its tokens may be stored.
    EXPECT_FALSE(Prefs::getTokens().first);
    EXPECT_FALSE(Prefs::deviceId(QString::fromLatin1(kAnn)));
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<Database>());
    EXPECT_TRUE(journal->isEmpty());
}

// A failure after the device registration leaves the device on the server and nothing locally.
TEST_F(AuthRepositoryTest, FailureAfterTheRegistrationStoresNothing)
{
    // The listing before the registration passes; the one after it fails.
    server->armRule(QJsonObject{{"operation", "AllDevicesQuery"}, {"count", 1}, {"delayMs", 0}});
    // This must hit the second listing. If it took the first, the sign-in would stop before
    // AddDeviceMutation and the case after the registration would go untested.
    server->failNext(QStringLiteral("AllDevicesQuery"), 1, QStringLiteral("SERVER 500 --- Internal"));

    EXPECT_EQ(failureOf([&] { login(kAnn); }), QStringLiteral("GraphQLException: Internal"));

    EXPECT_EQ(requests(), (QStringList{"tenant", "LoginMutation", "AllDevicesQuery", "AddDeviceMutation", "AllDevicesQuery"}));
    EXPECT_EQ(serverDevicesOf(QStringLiteral("ann")).size(), 1) << "the registered device stays on the server";
    EXPECT_FALSE(Prefs::isLoggedIn());
    EXPECT_FALSE(Prefs::getTokens().first);
    EXPECT_FALSE(Prefs::deviceId(QString::fromLatin1(kAnn)));
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<Database>());
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<GraphQLClient>());
    // Checks the disk too: the user's database file must not even have been created.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("UNIT-USER-ann.db"))));
    EXPECT_TRUE(journal->isEmpty());
}

// A sign-in whose signed-in client cannot be made (no websocket address here) fails and leaves
// nothing stored, registered or running.
TEST_F(AuthRepositoryTest, SignInWhoseServicesCannotStartLeavesNothingBehind)
{
    // With no tenant-resolution address there is no tenant answer either, which could otherwise
    // supply the websocket address that has to be missing here.
    useConfig(std::nullopt, QStringLiteral(""));

    EXPECT_EQ(failureOf([&] { login(kAnn); }), QStringLiteral("The server addresses of the signed-in client are missing"));

    EXPECT_FALSE(Prefs::isLoggedIn());
    EXPECT_FALSE(Prefs::getTokens().first);
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<Database>());
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<GraphQLClient>());
    EXPECT_FALSE(sessions->current());
    EXPECT_TRUE(journal->isEmpty());
    // Unlike a failure right after the registration, this one comes late enough that the new
    // device's id is already stored, so the next sign-in can restore that device and need not
    // register another.
    EXPECT_EQ(Prefs::deviceId(QString::fromLatin1(kAnn)),
              serverDevicesOf(QStringLiteral("ann")).at(0).toObject().value(QStringLiteral("id")).toString())
        << "the device id of the account is kept for the next sign-in";
}

// Without a tenant-resolution address nothing is asked of it and the environment's addresses
// are used.
TEST_F(AuthRepositoryTest, WithoutPocUrlNoTenantRequestIsSent)
{
    useConfig(std::nullopt);

    login(kAnn);

    EXPECT_EQ(requests(), (QStringList{"LoginMutation", "AllDevicesQuery", "AddDeviceMutation", "AllDevicesQuery"}));
    EXPECT_EQ(Prefs::gatewayUrl(), server->graphqlUrl().toString());
    // The environment's address is used but not written to the preferences; Prefs::gatewayUrl()
    // still returns it.
    EXPECT_FALSE(rawPreference(QStringLiteral("gateway_url")));
    EXPECT_TRUE(Prefs::isLoggedIn());
}

// A tenant answer that is not a usable set of addresses stops the sign-in before anything is
// stored or sent to the server, with the one text the screens show.
TEST_F(AuthRepositoryTest, UnusableTenantAnswersStoreNothing)
{
    // A second server plays the tenant service. The valid addresses in its answers point to the
    // API server, so an answer accepted by mistake would show up in that server's request log.
    FakeHttpServer tenant;
    const QByteArray good = server->baseUrl().toString().toUtf8();
    const QByteArray goodWs = server->realtimeUrl().toString().toUtf8();
    const QByteArray goodSync = QByteArray(good).replace("http:", "ws:");
    const auto answer = [](const QByteArray &gateway, const QByteArray &sync, const QByteArray &ws) {
        return "{\"gateway\":\"" + gateway + "\",\"sync\":\"" + sync + "\",\"companyName\":\"Acme\",\"organizationId\":null,\"ws\":\"" + ws
               + "\"}";
    };
    struct Case {
        const char *name;
        FakeHttpServer::Response response;
    };
    const std::vector<Case> cases = {
        {"gateway in clear to another host", FakeHttpServer::json(answer("http://tenant.example", goodSync, goodWs))},
        {"sync in clear to another host", FakeHttpServer::json(answer(good, "ws://10.1.2.3", goodWs))},
        {"socket of another scheme", FakeHttpServer::json(answer(good, goodSync, "ftp://127.0.0.1/realtime"))},
        {"gateway with user info trick", FakeHttpServer::json(answer("http://127.0.0.1@tenant.example", goodSync, goodWs))},
        {"sync missing", FakeHttpServer::json("{\"gateway\":\"" + good + "\",\"companyName\":\"Acme\",\"ws\":\"" + goodWs + "\"}")},
        {"organization id of the wrong type",
         FakeHttpServer::json("{\"gateway\":\"" + good + "\",\"sync\":\"" + goodSync
                              + "\",\"companyName\":\"Acme\",\"organizationId\":7,\"ws\":\"" + goodWs + "\"}")},
        {"not JSON", FakeHttpServer::json("<html>")},
        {"status 404", FakeHttpServer::json(answer(good, goodSync, goodWs), 404)},
        {"no answer", FakeHttpServer::Response{.closeConnection = true}},
    };
    useConfig(tenant.url(QString()).toString());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tenant.setHandler([&](const FakeHttpServer::Request &) { return c.response; });
        // The tenant server's request list grows over the cases, so the check below counts from
        // here.
        const int before = static_cast<int>(tenant.requests().size());

        EXPECT_EQ(failureOf([&] { login(kAnn); }), QStringLiteral("NetworkException: Unable to connect to the network"));

        // Qt sends a request once more when its connection closed without an answer.
        ASSERT_GE(static_cast<int>(tenant.requests().size()), before + 1);
        EXPECT_EQ(tenant.requests().back().path, QByteArray("/resolve-tenant-urls?email=ann%40acme.test"));
        EXPECT_FALSE(rawPreference(QStringLiteral("gateway_url")));
        EXPECT_FALSE(rawPreference(QStringLiteral("new_ws_url")));
        EXPECT_FALSE(Prefs::isLoggedIn());
        EXPECT_TRUE(log->contains(QStringLiteral("Error while updating app urls:")));
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_TRUE(requests().isEmpty()) << "nothing reached the API server";
}

// The characters are chosen because they carry meaning in a query: a bare & would end the value
// and start another parameter, and a bare + is often read as a space. They must arrive as %26 and
// %2B, the = as %3D, the space as %20 and the @ as %40.
TEST_F(AuthRepositoryTest, TheAddressIsSentAsOneEscapedComponent)
{
    FakeHttpServer tenant;
    tenant.setHandler([](const FakeHttpServer::Request &) { return FakeHttpServer::json("{}", 404); });
    useConfig(tenant.url(QString()).toString());

    // The 404 ends the sign-in after the tenant request. The failure is expected and its text
    // dropped; the request is what counts.
    failureOf([&] { login(QStringLiteral("a+b&c=d @x.test"), kPassword); });

    ASSERT_EQ(tenant.requests().size(), 1u);
    EXPECT_EQ(tenant.requests().front().path, QByteArray("/resolve-tenant-urls?email=a%2Bb%26c%3Dd%20%40x.test"));
    EXPECT_FALSE(tenant.requests().front().hasHeader("authorization"));
}

// Sign-out stops the loops, ends the session's work, closes and forgets the database and the
// client, opens the sign-in screen unless it is open, and clears the ids and tokens; what the next
// sign-in of the account needs stays.
TEST_F(AuthRepositoryTest, SignOutEndsTheSessionAndLandsOnTheSignInRoute)
{
    struct Case {
        const char *name;
        QString route;
        QStringList replacements;
    };
    const std::vector<Case> cases = {
        {"from the conversations", QStringLiteral("/messages"), {"/login"}},
        {"from the settings", QStringLiteral("/settings"), {"/login"}},
        {"from the sign-in screen", QStringLiteral("/login"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        login(kAnn);
        journal->clear();
        // Copied before the sign-out, because sessions->current() is empty afterwards. The copy
        // keeps the scope and the database reachable for the checks.
        const UserSession session = *sessions->current();
        navigator->route = c.route;
        navigator->replacements.clear();
        const QString deviceId = *Prefs::loggedInDeviceId();
        // Held past the sign-out on purpose, as a screen might do, to see what a late call on it
        // does.
        const auto conversations = ServiceRegistry::instance().tryFind<ConversationRepository>();
        ASSERT_TRUE(conversations) << "the sign-in registers its conversation repository";

        logout();

        EXPECT_EQ(*journal, (QStringList{"sync.stop", "ws.stop"}));
        EXPECT_TRUE(session.scope->isClosed());
        // The copied session still holds the database, so this shows that the sign-out closes it
        // outright and does not wait for the last holder to let go.
        EXPECT_THROW(runSync(session.database->select(Query(QStringLiteral("SELECT 1")))), std::exception) << "database closed";
        EXPECT_FALSE(ServiceRegistry::instance().isRegistered<Database>());
        EXPECT_FALSE(ServiceRegistry::instance().isRegistered<GraphQLClient>());
        EXPECT_FALSE(ServiceRegistry::instance().isRegistered<ConversationRepository>());
        // Removing the repository from the registry does not reach those who still hold it, so its
        // calls have to fail by themselves once the scope is closed.
        EXPECT_THROW(runSync(conversations->deleteGroup(QStringLiteral("g"))), ScopeClosedException) << "bound to the ended sign-in";
        EXPECT_FALSE(sessions->current());
        EXPECT_EQ(navigator->replacements, c.replacements);
        for (const char *key : {"logged_in_user_id", "logged_in_device_id", "logged_in_email", "access_token", "refresh_token"})
            EXPECT_FALSE(rawPreference(QString::fromLatin1(key))) << key;
        // This id lets the next round of the loop restore the same device.
        EXPECT_EQ(Prefs::deviceId(QString::fromLatin1(kAnn)), deviceId);
        EXPECT_TRUE(rawPreference(QStringLiteral("gateway_url")));
    }
}

// A second sign-in asked for while one runs waits for it: here the second finds the device the
// first registered and restores it.
TEST_F(AuthRepositoryTest, SignInsRunOneAtATime)
{
    // The delay holds the first sign-in in the middle of its registration while the second is
    // already asked for. Without the waiting, the second would find no stored device and register
    // one of its own.
    server->armRule(QJsonObject{{"operation", "AddDeviceMutation"}, {"count", 1}, {"delayMs", 300}});
    bool firstDone = false;
    bool secondDone = false;
    // The repository and the flag are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. The flags are declared before the tasks and so outlive them.
    auto first = [](std::shared_ptr<AuthRepositoryImpl> auth, bool &done) -> QCoro::Task<> {
        co_await auth->login(QString::fromLatin1(kAnn), kPassword);
        done = true;
    }(auth, firstDone);
    auto second = [](std::shared_ptr<AuthRepositoryImpl> auth, bool &done) -> QCoro::Task<> {
        co_await auth->login(QString::fromLatin1(kAnn), kPassword);
        done = true;
    }(auth, secondDone);
    // A login that throws never sets its flag, so a failure shows up here as a timeout after 20
    // seconds.
    ASSERT_TRUE(test::processEventsUntil([&] { return firstDone && secondDone; }, 20000));

    // The first five requests belong to the first sign-in and the last two to the second. Its
    // tenant request comes after the first has finished, so the waiting covers the whole sign-in.
    EXPECT_EQ(requests(), (QStringList{"tenant", "LoginMutation", "AllDevicesQuery", "AddDeviceMutation", "AllDevicesQuery", "tenant",
                                       "RestoreDeviceLoginMutation"}));
    EXPECT_EQ(serverDevicesOf(QStringLiteral("ann")).size(), 1);
    // The second sign-in finds a running session, so it stops both loops before it starts its own.
    EXPECT_EQ(*journal, (QStringList{"sync.start", "ws.start", "sync.stop", "ws.stop", "sync.start", "ws.start"}));
    EXPECT_TRUE(sync->sessions.front().scope->isClosed()) << "the first session ended before the second started";
}

// Walks through a real reset first, then the three ways it can be refused: two answers with
// success false and one wrong code.
TEST_F(AuthRepositoryTest, PasswordResetAndItsRefusals)
{
    const QString email = QString::fromLatin1(kAnn);
    runSync(auth->forgotPassword(email));
    // The code is fetched through the test server's control route, in place of the user reading it
    // from a message.
    const QString code = server->control("GET", QStringLiteral("reset-code?email=") + email).value(QStringLiteral("code")).toString();
    ASSERT_FALSE(code.isEmpty());
    runSync(auth->changePassword(email, code, QStringLiteral("a new password")));
    // The old password must stop working; a sign-in with the new one alone would not prove that.
    EXPECT_EQ(failureOf([&] { login(email, kPassword); }), QStringLiteral("GraphQLException: Invalid email or password"));
    login(email, QStringLiteral("a new password"));
    EXPECT_TRUE(Prefs::isLoggedIn());
    EXPECT_FALSE(logged(QStringLiteral("a new password")));
    EXPECT_FALSE(logged(code));

    const QJsonObject refused{{"operation", "x"}, {"success", false}};
    // Armed for a single call, so the server gives its own answers again afterwards.
    server->respondNext(QStringLiteral("ForgotPasswordMutation"), 1, QJsonObject{{"forgotPassword", refused}});
    EXPECT_EQ(failureOf([&] { runSync(auth->forgotPassword(email)); }), QStringLiteral("Forgot password request not successful!"));
    server->respondNext(QStringLiteral("ChangePasswordMutation"), 1, QJsonObject{{"changePassword", refused}});
    EXPECT_EQ(failureOf([&] { runSync(auth->changePassword(email, code, kPassword)); }),
              QStringLiteral("Change password request not successful!"));
    // No answer is armed here: the server itself rejects the code. The refusal therefore arrives
    // as a GraphQLException with the server's text, unlike the two above.
    EXPECT_EQ(failureOf([&] { runSync(auth->changePassword(email, QStringLiteral("000000"), kPassword)); }),
              QStringLiteral("GraphQLException: Invalid or expired verification code"));
}

} // namespace
} // namespace tolvic
