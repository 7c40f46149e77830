// Peers as separate processes against the local API server that the ctest fixture runs.

#include "peer_process.h"

#include "backend/app_config.h"
#include "backend/assets.h"
#include "backend/box/box_store.h"
#include "backend/database/database.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/prefs.h"
#include "backend/secrets/secret_cipher.h"
#include "backend/secrets/secret_store.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

#include "support/local_api_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

namespace tolvic {
namespace {

using test::PeerProcess;
using test::runSync;

// What the fixture's server.json says.
struct Fixture {
    // Stays 0 if server.json has no numeric "port", because toInt() falls back to 0. SetUp hands
    // it to server.attach().
    int port = 0;
    QUrl baseUrl;
    QList<std::pair<QString, QString>> demoUsers; // e-mail, password
};

// Gives nullopt only when server.json cannot be opened. Malformed JSON parses to an empty object,
// so the result is then a Fixture with port 0, an empty URL and no demo users; SetUp's check for
// two users stops the test in that case.
std::optional<Fixture> readFixture()
{
    QFile file(QDir(QStringLiteral(TOLVIC_E2E_STATE_DIR)).filePath(QStringLiteral("server.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
    Fixture fixture;
    fixture.port = state.value(QStringLiteral("port")).toInt();
    fixture.baseUrl = QUrl(state.value(QStringLiteral("baseUrl")).toString());
    for (const auto &user : state.value(QStringLiteral("demoUsers")).toArray()) {
        fixture.demoUsers.append(
            {user.toObject().value(QStringLiteral("email")).toString(), user.toObject().value(QStringLiteral("password")).toString()});
    }
    return fixture;
}

// The server's log as one byte array, for the search for leaked secrets at the end of the first
// test. A log that cannot be opened gives an empty array.
QByteArray serverLogWithoutItsBanner()
{
    QFile file(QDir(QStringLiteral(TOLVIC_E2E_STATE_DIR)).filePath(QStringLiteral("server.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray out;
    // The banner prints the demo users' passwords on purpose, for a person starting a local run.
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The whole line goes, not just the password in it, so nothing else printed on a banner
        // line is searched. Each kept line gets its newline back, since split() removed it.
        if (!line.contains("demo user:"))
            out += line + '\n';
    }
    return out;
}

// What a peer left in its support directory once it ended, read as the application reads it.
struct Stored {
    // An empty optional means that the value was not found, which the tests tell apart from a
    // value that is present but wrong.
    std::optional<QString> userId;
    std::optional<QString> deviceId;
    // Looked up by e-mail address, unlike deviceId, which belongs to whoever is logged in. After a
    // forced sign-out this one is still there while userId is gone.
    std::optional<QString> deviceIdOfAccount;
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    // The two raw values come straight from the preferences box, bypassing Prefs::getTokens(), so
    // they show the form in which the tokens are kept. The first test compares them with the
    // readable pair above.
    std::optional<QString> rawAccessToken;
    std::optional<QString> rawRefreshToken;
    // Comes from the user's row in the peer's database, not from the preferences; empty if there
    // is no such row.
    std::optional<QString> accountPickle;
};

// Points this process's own singletons at a peer's directory, reads the preferences and then the
// database, and puts the singletons back. Call it only after the peer has quit, since it opens the
// files that the peer was using. The order matters: configuration, box directory and secret store
// are in place before Prefs::init() runs.
Stored readStored(const QString &dir, const QUrl &pocUrl, const QString &email, const QString &userId)
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    nlohmann::ordered_json env = nlohmann::ordered_json::parse(loadAssetText(QStringLiteral("env/prod.json")).toStdString());
    // The production environment is the base and only this entry changes, so the configuration
    // names the local server and otherwise matches the shipped asset.
    env["POC_URL"] = pocUrl.toString().toStdString();
    registry.put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env))), true);
    BoxStore::instance().setHomeDirectory(dir);
    registry.put<SecretStore>(runSync(SecretStore::open(dir, SecretStore::Backend::KeyFile)), true);
    runSync(Prefs::init());

    Stored stored;
    stored.userId = Prefs::loggedInUserId();
    stored.deviceId = Prefs::loggedInDeviceId();
    stored.deviceIdOfAccount = Prefs::deviceId(email);
    // Takes the pair apart into the two fields, so either token can be missing without the other.
    std::tie(stored.accessToken, stored.refreshToken) = Prefs::getTokens();
    const auto box = BoxStore::instance().openBox(Prefs::boxName());
    if (const auto value = box->get(BoxKey(QStringLiteral("access_token"))))
        stored.rawAccessToken = value->toText();
    if (const auto value = box->get(BoxKey(QStringLiteral("refresh_token"))))
        stored.rawRefreshToken = value->toText();
    // The preferences and boxes are singletons that would otherwise stay on this directory. The
    // tests call this function for one peer after another, so each call has to let go of the last
    // peer's files.
    Prefs::reset();
    BoxStore::instance().closeAll();

    auto database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("LOCAL"), userId, dir));
    const auto user = runSync(database->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), {userId})));
    if (user)
        stored.accountPickle = user->accountPickle;
    // The database is closed before the registry is emptied, and by then the pickle has been
    // copied into `stored`.
    runSync(database->close());
    registry.reset(true);
    return stored;
}

// The devices the server lists to a holder of `accessToken`.
QStringList devicesListedWith(const QUrl &graphqlUrl, const QString &accessToken)
{
    // The token goes out as a fixed bearer header, so the answer depends on this token alone and
    // not on any sign-in state of the test process.
    auto client = createGraphQLClient(graphqlUrl, QUrl(), test::fixedToken(QStringLiteral("Bearer ") + accessToken));
    const auto data = dataOrThrow(runSync(query$AllDevicesQuery(client)));
    // Stays empty if the answer carries no data, so a caller's contains() check fails instead of
    // crashing.
    QStringList ids;
    if (data) {
        for (const auto &device : data->allDevices())
            ids.append(device.id());
    }
    return ids;
}

// A missing key or a value that is not a string gives an empty string. A timed-out wait that
// returned an empty object therefore fails a comparison such as the one with "ready", without a
// separate check.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Each test gets a fresh temporary directory and attaches to the server that is already running.
// Peers are local variables of the test body, so they are destroyed before the fixture's members,
// including the directory that they work in.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const std::optional<Fixture> found = readFixture();
        ASSERT_TRUE(found) << "no server.json in " TOLVIC_E2E_STATE_DIR " (the e2e.LocalServer.Start fixture did not run)";
        fixture = *found;
        // The first test takes the users at index 0 and 1, so a shorter list has to stop here.
        ASSERT_EQ(fixture.demoUsers.size(), 2);
        server.attach(fixture.port);
    }

    // Starts a peer and waits for its first event. The name also picks the support directory: a
    // new name within a test means a new installation with nothing stored. The check is an EXPECT
    // because ASSERT macros need a function that returns void; the caller gets the process even if
    // it did not become ready.
    std::unique_ptr<PeerProcess> peer(const QString &name)
    {
        auto process = std::make_unique<PeerProcess>(name, dir.filePath(name), fixture.baseUrl);
        const QJsonObject ready = process->start();
        EXPECT_EQ(text(ready, "event"), QStringLiteral("ready")) << name.toStdString() << ": " << process->output().toStdString();
        return process;
    }

    // Seeds a company of its own with users of unique addresses (the server is shared by the
    // tests of one run); answers their ids by name and keeps their addresses.
    QMap<QString, QString> seedUsers(const QStringList &names, bool withConversation)
    {
        const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
        QJsonArray users;
        for (const QString &name : names) {
            emails[name] = name + QLatin1Char('.') + tag + QStringLiteral("@e2e.tolvic.test");
            users.append(QJsonObject{{"id", name + QLatin1Char('-') + tag},
                                     {"email", emails[name]},
                                     {"password", kPassword},
                                     {"firstName", name},
                                     {"lastName", "E2e"},
                                     {"companyId", QStringLiteral("company-") + tag}});
        }
        QJsonObject seed{{"companies", QJsonArray{QJsonObject{{"id", QStringLiteral("company-") + tag}, {"name", "E2E"}}}},
                         {"users", users}};
        // Puts all the named users into a single conversation; the participant ids must be spelled
        // exactly as in the user entries above.
        if (withConversation) {
            QJsonArray participants;
            for (const QString &name : names)
                participants.append(name + QLatin1Char('-') + tag);
            seed.insert(QStringLiteral("conversations"),
                        QJsonArray{QJsonObject{{"conversationType", "COUPLED"}, {"participants", participants}}});
        }
        server.seed(seed);
        QMap<QString, QString> ids;
        // Builds the ids by the same rule as the seed, not from the server's answer, so a change
        // to one spelling must be made in all three places.
        for (const QString &name : names)
            ids[name] = name + QLatin1Char('-') + tag;
        return ids;
    }

    // Asks the server for its state on every call, so the result is current. An id that is not
    // listed gives an empty object, whose fields all read as empty or 0.
    QJsonObject serverDevice(const QString &deviceId)
    {
        for (const auto &device : server.state().value(QStringLiteral("devices")).toArray()) {
            if (text(device.toObject(), "id") == deviceId)
                return device.toObject();
        }
        return {};
    }

    int serverDeviceCount(const QString &userId)
    {
        int count = 0;
        for (const auto &device : server.state().value(QStringLiteral("devices")).toArray())
            count += text(device.toObject(), "userId") == userId ? 1 : 0;
        return count;
    }

    // Contains spaces, which is why the sign-in commands built from it put it in quotes.
    static inline const QString kPassword = QStringLiteral("e2e password 7");
    QTemporaryDir dir;
    Fixture fixture;
    test::LocalApiServer server;
    // Filled by seedUsers() and keyed by the short name; the test with the demo users leaves it
    // empty.
    QMap<QString, QString> emails;
};

// Two demo users sign in on two peers: each gets a new desktop device with 100 one-time keys and
// a sealed token pair of that device; signing out and in again restores the same device. Nothing
// secret reaches any output of the run.
TEST_F(EndToEnd, TwoDemoUsersSignInAndARepeatedSignInRestoresTheDevice)
{
    const auto [aliceEmail, alicePassword] = fixture.demoUsers.at(0);
    const auto [bobEmail, bobPassword] = fixture.demoUsers.at(1);
    auto alice = peer(QStringLiteral("alice"));
    auto bob = peer(QStringLiteral("bob"));

    // Both commands go out before either answer is awaited, so the two sign-ins can overlap.
    alice->send(QStringLiteral("sign-in %1 %2").arg(aliceEmail, alicePassword));
    bob->send(QStringLiteral("sign-in %1 %2").arg(bobEmail, bobPassword));
    const QJsonObject aliceIn = alice->waitFor(PeerProcess::named(QStringLiteral("signIn")));
    const QJsonObject bobIn = bob->waitFor(PeerProcess::named(QStringLiteral("signIn")));
    ASSERT_TRUE(aliceIn.value(QStringLiteral("ok")).toBool()) << alice->output().toStdString();
    ASSERT_TRUE(bobIn.value(QStringLiteral("ok")).toBool()) << bob->output().toStdString();
    const QString aliceDevice = text(aliceIn, "deviceId");
    const QString aliceId = text(aliceIn, "userId");
    const QString bobId = text(bobIn, "userId");
    for (const auto &[signIn, userId] : {std::pair{aliceIn, aliceId}, std::pair{bobIn, bobId}}) {
        // If the server does not know the device, this is an empty object and the four checks
        // below fail one by one.
        const QJsonObject device = serverDevice(text(signIn, "deviceId"));
        EXPECT_EQ(text(device, "userId"), userId);
        EXPECT_EQ(text(device, "deviceType"), QStringLiteral("DESKTOP"));
        EXPECT_TRUE(text(device, "deviceName").startsWith(QStringLiteral("Linux (")));
        EXPECT_EQ(device.value(QStringLiteral("preKeyCount")).toInt(), 100);
    }
    // The peer's database shows its own device once the sign-in wrote it.
    EXPECT_FALSE(alice
                     ->waitFor(PeerProcess::rowsOf(
                         QStringLiteral("user_device"),
                         [&](const QJsonArray &rows) { return rows.size() == 1 && text(rows.at(0).toObject(), "id") == aliceDevice; }))
                     .isEmpty());

    // Drops what the first sign-ins logged, so that the mutations collected below belong to the
    // sign-out and the repeated sign-in.
    server.clearRequestLog();
    alice->send(QStringLiteral("sign-out"));
    EXPECT_EQ(text(alice->waitFor(PeerProcess::named(QStringLiteral("route"))), "route"), QStringLiteral("/login"));
    EXPECT_TRUE(alice->waitFor(PeerProcess::named(QStringLiteral("signOut"))).value(QStringLiteral("ok")).toBool());
    alice->send(QStringLiteral("sign-in %1 %2").arg(aliceEmail, alicePassword));
    const QJsonObject aliceAgain = alice->waitFor(PeerProcess::named(QStringLiteral("signIn")));
    ASSERT_TRUE(aliceAgain.value(QStringLiteral("ok")).toBool()) << alice->output().toStdString();
    EXPECT_EQ(text(aliceAgain, "deviceId"), aliceDevice);
    QStringList operations;
    for (const auto &entry : server.requestLog()) {
        const QString name = text(entry.toObject(), "operationName");
        if (name.endsWith(QStringLiteral("Mutation")))
            operations.append(name);
    }
    // The three checks belong together: the restoring mutation ran, and neither a plain login nor
    // the adding of a device did. The unchanged device id and the count of one confirm the same
    // from the peer's and the server's side.
    EXPECT_TRUE(operations.contains(QStringLiteral("RestoreDeviceLoginMutation")));
    EXPECT_FALSE(operations.contains(QStringLiteral("LoginMutation")));
    EXPECT_FALSE(operations.contains(QStringLiteral("AddDeviceMutation")));
    EXPECT_EQ(serverDeviceCount(aliceId), 1);

    // Both peers must have ended before readStored() opens their directories, and their output is
    // complete only then.
    EXPECT_EQ(alice->quit(), 0);
    EXPECT_EQ(bob->quit(), 0);

    // Starts with the passwords; the loop adds each peer's tokens and pickle, so the final search
    // covers eight strings.
    QStringList secrets{alicePassword, bobPassword};
    for (const auto &[process, email, userId, deviceId] :
         {std::tuple{alice.get(), aliceEmail, aliceId, aliceDevice}, std::tuple{bob.get(), bobEmail, bobId, text(bobIn, "deviceId")}}) {
        SCOPED_TRACE(process->name().toStdString());
        const Stored stored = readStored(process->supportDir(), fixture.baseUrl, email, userId);
        EXPECT_EQ(stored.userId, userId);
        EXPECT_EQ(stored.deviceId, deviceId);
        EXPECT_EQ(stored.deviceIdOfAccount, deviceId);
        // All four are dereferenced below, so the test has to stop here if one is missing.
        ASSERT_TRUE(stored.accessToken && stored.refreshToken && stored.rawAccessToken && stored.rawRefreshToken);
        EXPECT_TRUE(SecretCipher::isSealed(*stored.rawAccessToken));
        EXPECT_TRUE(SecretCipher::isSealed(*stored.rawRefreshToken));
        // Being recognised as sealed is not enough: this rules out a sealed form that still
        // carries the token in readable text.
        EXPECT_FALSE(stored.rawAccessToken->contains(*stored.accessToken));
        EXPECT_TRUE(devicesListedWith(server.graphqlUrl(), *stored.accessToken).contains(deviceId))
            << "the stored token is the device's and the server takes it";
        ASSERT_TRUE(stored.accountPickle);
        secrets << *stored.accessToken << *stored.refreshToken << *stored.accountPickle;
    }

    const QByteArray everything =
        alice->output() + bob->output() + serverLogWithoutItsBanner() + QJsonDocument(server.requestLog()).toJson();
    // Without this line in the output the search below would prove little, because a peer that
    // logs next to nothing leaks nothing either.
    EXPECT_TRUE(alice->output().contains("Restoring user login...")) << "the peers logged at trace level";
    // The message gives only the length, so a failure does not itself print the secret.
    for (const QString &secret : secrets)
        EXPECT_FALSE(everything.contains(secret.toUtf8())) << "a secret of " << secret.size() << " characters was printed";
}

// A fresh sign-in of the same account elsewhere deletes this installation's device; the server
// tells it so, and it signs out.
TEST_F(EndToEnd, SignInOfTheAccountElsewhereSignsThisDeviceOut)
{
    const QMap<QString, QString> ids = seedUsers({QStringLiteral("dana")}, false);
    auto first = peer(QStringLiteral("first"));
    first->send(QStringLiteral("sign-in %1 \"%2\"").arg(emails[QStringLiteral("dana")], kPassword));
    const QJsonObject firstIn = first->waitFor(PeerProcess::named(QStringLiteral("signIn")));
    ASSERT_TRUE(firstIn.value(QStringLiteral("ok")).toBool()) << first->output().toStdString();
    // Takes the route that follows the sign-in. The later wait on this peer expects "/login" and
    // relies on this event being already behind it.
    ASSERT_EQ(text(first->waitFor(PeerProcess::named(QStringLiteral("route"))), "route"), QStringLiteral("/"));

    auto second = peer(QStringLiteral("second"));
    second->send(QStringLiteral("sign-in %1 \"%2\"").arg(emails[QStringLiteral("dana")], kPassword));
    const QJsonObject secondIn = second->waitFor(PeerProcess::named(QStringLiteral("signIn")));
    ASSERT_TRUE(secondIn.value(QStringLiteral("ok")).toBool()) << second->output().toStdString();

    // Nothing was sent to this peer since its sign-in, so the change of route can only come from
    // what happened on the server.
    EXPECT_EQ(text(first->waitFor(PeerProcess::named(QStringLiteral("route"))), "route"), QStringLiteral("/login"))
        << first->output().toStdString();
    EXPECT_EQ(first->quit(), 0);
    EXPECT_EQ(second->quit(), 0);

    const QString user = ids[QStringLiteral("dana")];
    // One device is left, and the next check shows that it is the second peer's: the new sign-in
    // replaced the device instead of adding to it.
    EXPECT_EQ(serverDeviceCount(user), 1);
    EXPECT_FALSE(serverDevice(text(secondIn, "deviceId")).isEmpty());
    const Stored gone = readStored(first->supportDir(), fixture.baseUrl, emails[QStringLiteral("dana")], user);
    EXPECT_FALSE(gone.userId);
    EXPECT_FALSE(gone.accessToken);
    EXPECT_EQ(gone.deviceIdOfAccount, text(firstIn, "deviceId")) << "the device id of the account stays";
    const Stored kept = readStored(second->supportDir(), fixture.baseUrl, emails[QStringLiteral("dana")], user);
    EXPECT_EQ(kept.deviceId, text(secondIn, "deviceId"));
}

// The devices of the people one shares a conversation with follow the server: a device added
// appears in the database of the other user's peer, a device deleted is marked deleted there.
TEST_F(EndToEnd, DevicesOfConversationPartnersFollowTheServer)
{
    const QMap<QString, QString> ids = seedUsers({QStringLiteral("erin"), QStringLiteral("finn")}, true);
    const QString finnId = ids[QStringLiteral("finn")];
    auto erin = peer(QStringLiteral("erin"));
    erin->send(QStringLiteral("sign-in %1 \"%2\"").arg(emails[QStringLiteral("erin")], kPassword));
    ASSERT_TRUE(erin->waitFor(PeerProcess::named(QStringLiteral("signIn"))).value(QStringLiteral("ok")).toBool())
        << erin->output().toStdString();

    // Starts only after erin is signed in, so finn's device has to reach a peer that is already
    // running.
    auto finn = peer(QStringLiteral("finn"));
    finn->send(QStringLiteral("sign-in %1 \"%2\"").arg(emails[QStringLiteral("finn")], kPassword));
    const QJsonObject finnIn = finn->waitFor(PeerProcess::named(QStringLiteral("signIn")));
    ASSERT_TRUE(finnIn.value(QStringLiteral("ok")).toBool()) << finn->output().toStdString();
    const QString finnDevice = text(finnIn, "deviceId");
    // Makes the condition for one state of finn's device row. `deleted` is captured by value
    // because it is a parameter that ends when this lambda returns; the ids are captured by
    // reference and live as long as the test.
    const auto finnDeviceRow = [&](bool deleted) {
        return PeerProcess::rowsOf(QStringLiteral("user_device"), [&, deleted](const QJsonArray &rows) {
            for (const auto &row : rows) {
                const QJsonObject device = row.toObject();
                // The != picks the state: for false the row matches when deleted_at is null (true
                // != false), for true when it is set (false != true). A row of another user never
                // matches. While the device has no row, the loop ends in false and the wait goes
                // on.
                if (text(device, "id") == finnDevice)
                    return text(device, "user_id") == finnId && device.value(QStringLiteral("deleted_at")).isNull() != deleted;
            }
            return false;
        });
    };
    EXPECT_FALSE(erin->waitFor(finnDeviceRow(false)).isEmpty()) << erin->output().toStdString();

    // finn signs in on another installation: the first one's device goes.
    auto finnElsewhere = peer(QStringLiteral("finn-elsewhere"));
    // A third support directory with the same account makes this a new installation, as in the
    // test above.
    finnElsewhere->send(QStringLiteral("sign-in %1 \"%2\"").arg(emails[QStringLiteral("finn")], kPassword));
    ASSERT_TRUE(finnElsewhere->waitFor(PeerProcess::named(QStringLiteral("signIn"))).value(QStringLiteral("ok")).toBool());
    // The row has to remain with its deletion time set; a row that simply vanished would not
    // satisfy this wait.
    EXPECT_FALSE(erin->waitFor(finnDeviceRow(true)).isEmpty()) << erin->output().toStdString();

    // All three must end with code 0, including the peer whose device was removed while it ran.
    EXPECT_EQ(erin->quit(), 0);
    EXPECT_EQ(finn->quit(), 0);
    EXPECT_EQ(finnElsewhere->quit(), 0);
}

} // namespace
} // namespace tolvic
