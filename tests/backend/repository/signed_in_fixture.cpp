/*
 * Gives each test a ready session without going through a login: the user, device and access token
 * come straight from a local API server, and database, client and task scope are built around
 * them. The server lives for the whole suite and is emptied and seeded anew for each test. A test
 * typically puts events into a device's queue, lets the event loop run until a condition holds,
 * then counts requests or looks at what is still queued.
 */
#include "signed_in_fixture.h"

#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/graphql/graphql_client.h"

#include "support/run_task.h"
#include "support/test_tokens.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tolvic::test {

namespace {

// Exists only between SetUpTestSuite and TearDownTestSuite; server() dereferences it without a
// check.
std::unique_ptr<LocalApiServer> g_server;

QJsonObject userSeed(const QString &id, const QString &firstName)
{
    QJsonObject user;
    user.insert(QStringLiteral("id"), id);
    user.insert(QStringLiteral("email"), id + QStringLiteral("@local.test"));
    user.insert(QStringLiteral("password"), QStringLiteral("pass word"));
    user.insert(QStringLiteral("firstName"), firstName);
    user.insert(QStringLiteral("lastName"), QStringLiteral("Test"));
    return user;
}

// The id is fixed by the caller, and the identity key follows from it: "d2" gives "identity-d2",
// so devices with different ids have different keys.
QJsonObject deviceSeed(const QString &id, const QString &userId)
{
    QJsonObject device;
    device.insert(QStringLiteral("id"), id);
    device.insert(QStringLiteral("userId"), userId);
    device.insert(QStringLiteral("identityKey"), QStringLiteral("identity-") + id);
    device.insert(QStringLiteral("deviceType"), QStringLiteral("DESKTOP"));
    return device;
}

} // namespace

const QString SignedInFixture::kMe = QStringLiteral("me");
const QString SignedInFixture::kMyDevice = QStringLiteral("my-device");
const QString SignedInFixture::kPeer = QStringLiteral("u2");
const QString SignedInFixture::kPeerDevice = QStringLiteral("d2");

void SignedInFixture::SetUpTestSuite()
{
    g_server = std::make_unique<LocalApiServer>();
    // ADD_FAILURE records the error but does not stop the suite; the isRunning assertion in SetUp
    // then ends each test.
    if (!g_server->start())
        ADD_FAILURE() << "local API server: " << g_server->errorText().toStdString();
}

void SignedInFixture::TearDownTestSuite()
{
    g_server.reset();
}

LocalApiServer &SignedInFixture::server()
{
    return *g_server;
}

void SignedInFixture::SetUp()
{
    ASSERT_TRUE(g_server && g_server->isRunning()) << "the local API server did not start";
    ASSERT_TRUE(m_dir.isValid());
    server().reset();
    QJsonObject company;
    company.insert(QStringLiteral("id"), QStringLiteral("local"));
    company.insert(QStringLiteral("name"), QStringLiteral("Local"));
    QJsonObject seed;
    seed.insert(QStringLiteral("companies"), QJsonArray{company});
    seed.insert(QStringLiteral("users"), QJsonArray{userSeed(kMe, QStringLiteral("Me")), userSeed(kPeer, QStringLiteral("Bo"))});
    seed.insert(QStringLiteral("devices"), QJsonArray{deviceSeed(kMyDevice, kMe), deviceSeed(kPeerDevice, kPeer)});
    server().seed(seed);
    // The token is for exactly this user and device, so both are seeded first, and the session
    // below must name the same pair.
    m_accessToken = server().mintTokens(kMe, kMyDevice).value(QStringLiteral("accessToken")).toString();
    ASSERT_FALSE(m_accessToken.isEmpty());

    m_session.userId = kMe;
    m_session.deviceId = kMyDevice;
    m_session.database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), kMe, m_dir.path()));
    // The stored token is bare; the "Bearer " prefix is added only for the client.
    m_session.client =
        createGraphQLClient(server().graphqlUrl(), server().realtimeUrl(), fixedToken(QStringLiteral("Bearer ") + m_accessToken));
    m_session.scope = std::make_shared<TaskScope>(QStringLiteral("sign-in of me"));
    // Minting and seeding are left out of the log, so answered() starts from zero.
    server().clearRequestLog();
}

void SignedInFixture::TearDown()
{
    // The scope closes before the database, so that its tasks do not outlive the database they
    // use. Both are null when an assertion ended SetUp early.
    if (m_session.scope)
        runSync(m_session.scope->close());
    if (m_session.database)
        runSync(m_session.database->close());
}

QString SignedInFixture::inject(const QString &type, const QString &payloadText, const QString &deviceId)
{
    QJsonObject body;
    body.insert(QStringLiteral("deviceId"), deviceId);
    body.insert(QStringLiteral("type"), type);
    // The payload travels as a JSON string, not as a nested object, so it may hold text that is
    // not valid JSON.
    body.insert(QStringLiteral("payload"), payloadText);
    const QJsonArray events = server().control("POST", QStringLiteral("events"), body).value(QStringLiteral("events")).toArray();
    // The id can be looked for in queued() later; an answer without events gives a null string.
    return events.isEmpty() ? QString() : events.first().toObject().value(QStringLiteral("id")).toString();
}

// Counts repeats as well, so a request sent twice gives 2. The operation name must match exactly.
int SignedInFixture::answered(const QString &operationName)
{
    int count = 0;
    for (const auto &entry : server().requestLog()) {
        if (entry.toObject().value(QStringLiteral("operationName")).toString() == operationName)
            ++count;
    }
    return count;
}

QStringList SignedInFixture::queued(const QString &deviceId)
{
    QStringList ids;
    const QJsonObject queues = server().state().value(QStringLiteral("queues")).toObject();
    // A device without a queue gives an empty list, just like one whose queue is empty.
    for (const auto &event : queues.value(deviceId).toArray())
        ids.append(event.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

::testing::AssertionResult SignedInFixture::waitFor(const std::function<bool()> &done, int timeoutMs)
{
    // The event loop keeps running while it waits, so replies and timers can make the condition
    // true.
    if (processEventsUntil(done, timeoutMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not reached within " << timeoutMs << " ms";
}

// Runs the event loop for a fixed time with no condition, which suits checking that something does
// not happen. With 0 no event is processed.
void SignedInFixture::settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    // One processEvents call returns as soon as nothing is pending, so it is repeated until the
    // time is up.
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace tolvic::test
