/*
 * Runs sign-in and sign-out against a local API server that the suite shares, while each test gets
 * its own storage, registry contents and seeded server. The repositories find the server through
 * the registered configuration, and both recording loops write into one journal, so their starts
 * and stops can be compared in order. Seeding ends by clearing the request log, so what a test
 * reads back afterwards is its own traffic. The remaining helpers look at the outcome from
 * outside: server state, the raw preference box, token claims and captured logs.
 */
#include "backend/repository/sign_in_fixture.h"

#include "backend/app_config.h"
#include "backend/box/box_store.h"
#include "backend/prefs.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"

#include "support/run_task.h"

#include <QJsonDocument>

namespace tolvic::test {

const QString SignInTest::kPassword = QStringLiteral("correct horse battery");

void SignInTest::SetUpTestSuite()
{
    server = new LocalApiServer();
    // Only remembered here; SetUp asserts it, so each test fails with the server's error text
    // instead of running without one.
    serverStarted = server->start();
}

void SignInTest::TearDownTestSuite()
{
    delete server;
    // The static pointer outlives the suite and must not keep the deleted address.
    server = nullptr;
}

void SignInTest::SetUp()
{
    ASSERT_TRUE(serverStarted) << server->errorText().toStdString();
    ASSERT_TRUE(dir.isValid());
    // Capturing starts before the services are built, so that logged() covers their messages too.
    log = std::make_unique<LogCapture>();
    ServiceRegistry &registry = ServiceRegistry::instance();
    registry.reset(true);
    useConfig(server->baseUrl().toString());
    // The preferences live in a box of this store, so its directory has to be set before
    // Prefs::init runs.
    BoxStore::instance().setHomeDirectory(dir.path());
    registry.put<SecretStore>(runSync(SecretStore::open(dir.path(), SecretStore::Backend::KeyFile)), true);
    runSync(Prefs::init());

    sessions = std::make_shared<SessionController>();
    auth = std::make_shared<AuthRepositoryImpl>(sessions);
    navigator = std::make_shared<RecordingNavigator>();
    sync = std::make_shared<RecordingSyncRepository>(journal);
    ws = std::make_shared<RecordingWsRepository>(journal);
    registry.put<SessionController>(sessions);
    registry.put<AuthRepository>(auth);
    // The same object stands behind both interfaces, so a sign-out through the handler acts on the
    // session that the sign-in made.
    registry.put<SignOutHandler>(auth);
    registry.put<Navigator>(navigator);
    registry.put<SyncRepository>(sync);
    registry.put<WsRepository>(ws);

    seedCompany(std::nullopt);
}

void SignInTest::TearDown()
{
    // Still null when an assertion ended SetUp early, since TearDown runs even then.
    if (sessions)
        runSync(sessions->stop());
    // Work still queued in the event loop runs now, while the preferences and boxes it may need
    // are open.
    drainEvents();
    Prefs::reset();
    BoxStore::instance().closeAll();
    ServiceRegistry::instance().reset(true);
    log.reset();
}

// Needs a started server, as the addresses are taken from it. A test may call it again after SetUp
// to replace the configuration.
void SignInTest::useConfig(const std::optional<QString> &pocUrl, const QString &wsUrl)
{
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    env["ENV_NAME"] = "UNIT";
    env["GATEWAY_URL"] = server->graphqlUrl().toString().toStdString();
    env["SYNC_URL"] = server->graphqlUrl().toString().toStdString();
    // Only the path changes, from /realtime to /graphql; host and port stay those of the running
    // server.
    const QString graphqlWs = server->realtimeUrl().toString().replace(QStringLiteral("/realtime"), QStringLiteral("/graphql"));
    // Tests for null, not for empty: the default argument is null and gives the server's address,
    // while an empty but non-null string is passed on as it is.
    env["WS_URL"] = (wsUrl.isNull() ? graphqlWs : wsUrl).toStdString();
    env["NEW_WS_URL"] = server->realtimeUrl().toString().toStdString();
    if (pocUrl)
        env["POC_URL"] = pocUrl->toStdString();
    else
        env["POC_URL"] = "";
    env["ALLOW_SCREENSHOTS"] = true;
    env["WEBSOCKET_ENABLED"] = true;
    env["USE_VODOZEMAC"] = true;
    ServiceRegistry::instance().put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env))), true);
}

void SignInTest::seedCompany(const std::optional<QString> &organizationId)
{
    // Everything seeded before is dropped, so devices have to be added after this call, not
    // before.
    server->reset();
    QJsonObject company{{"id", "acme"}, {"name", "Acme"}};
    // Without an organization the key is still sent, with an explicit JSON null.
    company.insert(QStringLiteral("organizationId"), organizationId ? QJsonValue(*organizationId) : QJsonValue(QJsonValue::Null));
    const auto user = [](const char *id, const char *email, const char *firstName) {
        return QJsonObject{{"id", id},           {"email", email},      {"password", kPassword}, {"firstName", firstName},
                           {"lastName", "Demo"}, {"companyId", "acme"}, {"phone", "+4930123"}};
    };
    seeded = server->seed(
        QJsonObject{{"companies", QJsonArray{company}}, {"users", QJsonArray{user("ann", kAnn, "Ann"), user("ben", kBen, "Ben")}}});
    server->clearRequestLog();
}

QStringList SignInTest::seedDevices(const QString &userId, const QStringList &types)
{
    QJsonArray devices;
    for (const QString &type : types) {
        // Name and key derive from the type: "DESKTOP" for "ann" gives "DESKTOP of ann" and
        // "key-of-DESKTOP". Two devices of one type therefore share both and differ by the id the
        // server answers.
        devices.append(QJsonObject{{"userId", userId},
                                   {"deviceType", type},
                                   {"deviceName", type + QStringLiteral(" of ") + userId},
                                   {"identityKey", QStringLiteral("key-of-") + type},
                                   {"preKeys", QJsonArray{"1#k1"}}});
    }
    QStringList ids;
    for (const auto &device : server->seed(QJsonObject{{"devices", devices}}).value(QStringLiteral("devices")).toArray())
        ids.append(device.toObject().value(QStringLiteral("id")).toString());
    server->clearRequestLog();
    return ids;
}

void SignInTest::login(const QString &email, const QString &password)
{
    runSync(auth->login(email, password));
}

void SignInTest::logout()
{
    runSync(auth->logout());
}

QStringList SignInTest::requests()
{
    // The full data sync that every sign-in starts runs beside it, in no fixed order.
    static const QStringList fullSync{QStringLiteral("GroupContactsQuery"), QStringLiteral("ConversationsQuery"),
                                      QStringLiteral("AllParticipantsDevicesQuery")};
    QStringList out;
    for (const auto &entry : server->requestLog()) {
        const QJsonObject request = entry.toObject();
        const QString kind = request.value(QStringLiteral("kind")).toString();
        const QString operation = request.value(QStringLiteral("operationName")).toString();
        // Entries of other kinds are dropped. A log of a tenant request, an operation X and
        // ConversationsQuery gives "tenant", "X".
        if (kind == QLatin1String("tenant"))
            out.append(QStringLiteral("tenant"));
        else if (kind == QLatin1String("graphql") && !fullSync.contains(operation))
            out.append(operation);
    }
    return out;
}

QJsonArray SignInTest::serverDevicesOf(const QString &userId)
{
    QJsonArray out;
    for (const auto &device : server->state().value(QStringLiteral("devices")).toArray()) {
        if (device.toObject().value(QStringLiteral("userId")).toString() == userId)
            out.append(device);
    }
    return out;
}

QString SignInTest::userIdOf(const QString &email)
{
    for (const auto &user : server->state().value(QStringLiteral("users")).toArray()) {
        if (user.toObject().value(QStringLiteral("email")).toString() == email)
            return user.toObject().value(QStringLiteral("id")).toString();
    }
    // An unknown email gives a null string; the comparison above is exact, including case.
    return {};
}

std::optional<QString> SignInTest::rawPreference(const QString &key)
{
    // Reads the box directly instead of through Prefs, so a sealed value comes back sealed. An
    // absent key gives nullopt, which differs from a stored empty text.
    const auto value = BoxStore::instance().openBox(Prefs::boxName())->get(BoxKey(key));
    if (!value)
        return std::nullopt;
    return value->toText();
}

QJsonObject SignInTest::claimsOf(const QString &token)
{
    // A JWT is header, claims and signature joined by dots; only the middle part is decoded.
    // Another number of parts, or a middle part that is no JSON object, gives an empty object.
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding)).object();
}

bool SignInTest::logged(const QString &secret) const
{
    // An empty text is contained in any line, so it counts as not logged. A test that expects
    // false should first make sure its secret is not empty.
    return !secret.isEmpty() && log->contains(secret);
}

} // namespace tolvic::test
