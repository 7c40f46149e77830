/*
 * Checks how getToken and the GraphQL client deal with stored tokens, with an in-process HTTP
 * server in place of the gateway. The fixture sets up the config, box directory, secret store and
 * Prefs in that order. A test then stores a token pair through Prefs, sends queries or calls
 * getToken directly, and looks at the outcome and at the number of refresh mutations the server
 * saw.
 */
#include "backend/app_config.h"
#include "backend/box/box_store.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/prefs_token_store.h"
#include "backend/prefs.h"
#include "backend/secrets/secret_store.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "support/collect_results.h"
#include "support/fake_http_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

using namespace tolvic;
using Json = graphql::Json;
using test::FakeHttpServer;

namespace {

using test::tokenExpiringAt;

class PrefsTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().reset(true);
        Json env = Json::parse(R"({"ENV_NAME": "UNIT", "GATEWAY_URL": "http://env/graphql", "SYNC_URL": "http://env/sync",
            "WS_URL": "ws://env/graphql", "NEW_WS_URL": "ws://env/realtime", "ALLOW_SCREENSHOTS": true,
            "WEBSOCKET_ENABLED": true, "USE_VODOZEMAC": false, "POC_URL": "http://127.0.0.1:4000"})");
        ServiceRegistry::instance().put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env))),
                                                   true);
        BoxStore::instance().setHomeDirectory(m_dir.path());
        ServiceRegistry::instance().put<SecretStore>(test::runSync(SecretStore::open(m_dir.path(), SecretStore::Backend::KeyFile)), true);
        test::runSync(Prefs::init());
        // Just the first address is the fake server's; the others name port 1 on loopback, so the
        // requests counted below come in through the first.
        Prefs::setPocUrls(server.url().toString(), QStringLiteral("http://127.0.0.1:1/sync"), QStringLiteral("Acme"), std::nullopt,
                          QStringLiteral("ws://127.0.0.1:1/graphql"), QStringLiteral("ws://127.0.0.1:1/realtime"));
    }

    void TearDown() override
    {
        // Prefs and the open boxes go first and the registry last. m_dir is deleted after
        // TearDown, when the fixture object is destroyed, so the boxes are closed before their
        // directory goes.
        Prefs::reset();
        BoxStore::instance().closeAll();
        ServiceRegistry::instance().reset(true);
    }

    int refreshRequests() const
    {
        // Matches on the mutation name in the body, so the sync queries sent to the same server
        // don't add to the count.
        int count = 0;
        for (const auto &request : server.requests())
            count += request.body.contains("RefreshTokensMutation") ? 1 : 0;
        return count;
    }

    QTemporaryDir m_dir;
    FakeHttpServer server;
};

} // namespace

TEST_F(PrefsTokenTest, ExpiredStoredTokenIsRefreshedOnceAndTheNewPairStored)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Prefs::updateTokens(tokenExpiringAt(now - 30, QStringLiteral("old")), tokenExpiringAt(now + 3600, QStringLiteral("refresh")));
    const QString fresh = tokenExpiringAt(now + 3600, QStringLiteral("fresh"));
    // Captures fresh by reference, so the handler can be called only while this test body runs.
    server.setHandler([&](const FakeHttpServer::Request &request) {
        if (request.body.contains("RefreshTokensMutation")) {
            Json answer = Json::parse(R"({"data":{"refreshTokens":{"refreshToken":"next"}}})");
            answer["data"]["refreshTokens"]["accessToken"] = fresh.toStdString();
            return FakeHttpServer::json(QByteArray::fromStdString(answer.dump()));
        }
        return FakeHttpServer::json(R"({"data":{"syncEvents":[]}})");
    });

    auto client = createGraphQLClient(QUrl(*Prefs::gatewayUrl()), QUrl(*Prefs::wsUrl()));
    auto results = std::make_shared<std::vector<QueryResult<Query$SyncEventsQuery>>>();
    std::vector<QCoro::Task<>> tasks;
    // Ten queries start with no wait in between, while the expired token is still stored, so they
    // must share one refresh.
    for (int i = 0; i < 10; ++i)
        tasks.push_back(test::collectInto(query$SyncEventsQuery(client), results));
    ASSERT_TRUE(test::processEventsUntil([&] { return results->size() == 10; }));

    EXPECT_EQ(refreshRequests(), 1);
    for (auto &result : *results)
        EXPECT_TRUE(dataOrThrow(std::move(result)).has_value());
    const auto stored = Prefs::getTokens();
    EXPECT_EQ(stored.first, fresh);
    EXPECT_EQ(stored.second, QStringLiteral("next"));
    EXPECT_EQ(test::runSync(getToken()), QStringLiteral("Bearer ") + fresh);
    // Still 1: getToken returned the stored token without another refresh.
    EXPECT_EQ(refreshRequests(), 1);
}

TEST_F(PrefsTokenTest, MissingOrExpiredTokensFailWithoutARefresh)
{
    try {
        test::runSync(getToken());
        ADD_FAILURE() << "no failure without tokens";
    } catch (const TextException &e) {
        EXPECT_EQ(e.text(), QStringLiteral("No token available from prefs!"));
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The refresh token has 60 seconds left and still counts as expired, whereas the hour in the
    // test above is enough. The cutoff lies somewhere between the two.
    Prefs::updateTokens(tokenExpiringAt(now - 30, QStringLiteral("a")), tokenExpiringAt(now + 60, QStringLiteral("r")));
    try {
        test::runSync(getToken());
        ADD_FAILURE() << "no failure with both tokens expired";
    } catch (const TextException &e) {
        EXPECT_EQ(e.text(), QStringLiteral("#logout"));
    }
    EXPECT_EQ(refreshRequests(), 0);
}
