/*
 * Checks how createAppConfig() turns the environment JSON of a registered BrandConfig into an
 * AppConfig, and which input it refuses. Most tests start from one complete environment, change
 * it, and pass it through the fixture, which registers the brand before it runs the creation to
 * its end. The service registry is shared by the whole process, so it is cleared after each test.
 * The last test reads the shipped assets instead and requires their addresses to stay on the local
 * host.
 */
#include "backend/app_config.h"
#include "backend/assets.h"
#include "backend/brand_config.h"
#include "backend/service_registry.h"
#include "support/run_task.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

namespace tolvic {
namespace {

using Json = nlohmann::ordered_json;

// Builds a new object on each call, so a test may edit or erase keys without changing what the
// next one starts from. Both CaseTable and the text form test repeat these values literally, so a
// change here must be made there too.
Json validEnv()
{
    return Json::parse(R"({
        "ENV_NAME": "TEST",
        "GATEWAY_URL": "http://127.0.0.1:4000/graphql",
        "SYNC_URL": "http://127.0.0.1:4000/sync",
        "WS_URL": "ws://127.0.0.1:4000/graphql",
        "NEW_WS_URL": "ws://127.0.0.1:4000/realtime",
        "POC_URL": "https://tenant.example",
        "ALLOW_SCREENSHOTS": false,
        "WEBSOCKET_ENABLED": true,
        "USE_VODOZEMAC": false
    })");
}

// Tests that need an empty registry rely on the clearing done here: one expects creation to fail
// without a brand, another expects appConfig() to throw before anything is registered.
class AppConfigTest : public ::testing::Test {
protected:
    void TearDown() override { ServiceRegistry::instance().reset(true); }

    // The brand must be in the registry before createAppConfig() runs, since that is where
    // creation looks for it. Exceptions thrown by the task reach the caller through runSync, which
    // the EXPECT_THROW checks depend on.
    std::shared_ptr<AppConfig> createFrom(const QString &prodEnvJson)
    {
        auto brand = std::make_shared<BrandConfig>();
        brand->prodEnvJson = prodEnvJson;
        // Deliberately invalid JSON: if creation parsed the stage text as well, the cases that
        // expect success would throw.
        brand->stageEnvJson = QStringLiteral("not parsed");
        ServiceRegistry::instance().put<BrandConfig>(brand);
        return test::runSync(createAppConfig());
    }
    // Serialises whatever the value holds, not just objects: the string value text becomes "text"
    // with its quotes, which is valid JSON but no object, and so tests a different failure from
    // malformed text.
    std::shared_ptr<AppConfig> createFrom(const Json &json) { return createFrom(QString::fromStdString(json.dump())); }
};

TEST_F(AppConfigTest, CaseTable)
{
    // One row of the table: `edit` changes a fresh valid environment, and `check` looks at the
    // result. A row with `fails` set expects ConfigurationException and its `check` is not called.
    struct Case {
        const char *name;
        std::function<void(Json &)> edit;
        bool fails;
        std::function<void(const AppConfig &)> check;
    };
    const auto noCheck = [](const AppConfig &) {};
    const std::vector<Case> cases = {
        {"valid asset", [](Json &) {}, false,
         [](const AppConfig &config) {
             EXPECT_EQ(config.environment.name, QStringLiteral("TEST"));
             EXPECT_EQ(config.environment.gatewayUrl, QStringLiteral("http://127.0.0.1:4000/graphql"));
             EXPECT_EQ(config.environment.syncUrl, QStringLiteral("http://127.0.0.1:4000/sync"));
             EXPECT_EQ(config.environment.wsUrl, QStringLiteral("ws://127.0.0.1:4000/graphql"));
             EXPECT_EQ(config.environment.newWsUrl, QStringLiteral("ws://127.0.0.1:4000/realtime"));
             EXPECT_EQ(config.environment.pocUrl, QStringLiteral("https://tenant.example"));
             EXPECT_FALSE(config.environment.allowScreenshots);
             EXPECT_TRUE(config.environment.websocketEnabled);
             // Neither the build type nor the platform has a key in validEnv(), so these two
             // expect values that creation sets without the JSON.
             EXPECT_EQ(config.buildType, BuildType::release);
             EXPECT_EQ(config.platform, AppPlatform::windows);
         }},
        {"POC_URL absent", [](Json &j) { j.erase("POC_URL"); }, false,
         [](const AppConfig &config) { EXPECT_EQ(config.environment.pocUrl, std::nullopt); }},
        {"POC_URL null", [](Json &j) { j["POC_URL"] = nullptr; }, false,
         [](const AppConfig &config) { EXPECT_EQ(config.environment.pocUrl, std::nullopt); }},
        {"POC_URL empty text", [](Json &j) { j["POC_URL"] = ""; }, false,
         [](const AppConfig &config) { EXPECT_EQ(config.environment.pocUrl, QString()); }},
        {"POC_URL a number", [](Json &j) { j["POC_URL"] = 5; }, true, noCheck},
        {"USE_VODOZEMAC true", [](Json &j) { j["USE_VODOZEMAC"] = true; }, false,
         [](const AppConfig &config) { EXPECT_EQ(config.e2eeImpl, E2eeImpl::vodozemac); }},
        {"USE_VODOZEMAC false", [](Json &j) { j["USE_VODOZEMAC"] = false; }, false,
         [](const AppConfig &config) { EXPECT_EQ(config.e2eeImpl, E2eeImpl::libolm); }},
        {"ALLOW_SCREENSHOTS as the text true", [](Json &j) { j["ALLOW_SCREENSHOTS"] = "true"; }, true, noCheck},
        {"WEBSOCKET_ENABLED as 1", [](Json &j) { j["WEBSOCKET_ENABLED"] = 1; }, true, noCheck},
        {"USE_VODOZEMAC null", [](Json &j) { j["USE_VODOZEMAC"] = nullptr; }, true, noCheck},
        {"ENV_NAME a number", [](Json &j) { j["ENV_NAME"] = 3; }, true, noCheck},
        {"GATEWAY_URL null", [](Json &j) { j["GATEWAY_URL"] = nullptr; }, true, noCheck},
        {"values taken as they stand",
         [](Json &j) {
             // The surrounding spaces must survive: text is neither trimmed nor checked for being
             // a URL, and an empty name is accepted too.
             j["GATEWAY_URL"] = " not a url ";
             j["ENV_NAME"] = "";
         },
         false,
         [](const AppConfig &config) {
             EXPECT_EQ(config.environment.gatewayUrl, QStringLiteral(" not a url "));
             EXPECT_EQ(config.environment.name, QString());
         }},
        {"unknown keys ignored", [](Json &j) { j["EXTRA"] = 1; }, false, noCheck},
        {"an array", [](Json &j) { j = Json::array({1}); }, true, noCheck},
        {"a text", [](Json &j) { j = "text"; }, true, noCheck},
    };
    for (const Case &c : cases) {
        // All rows share the same assertions, so the row's name is what tells a reader which one
        // failed.
        SCOPED_TRACE(c.name);
        Json json = validEnv();
        c.edit(json);
        if (c.fails) {
            EXPECT_THROW(createFrom(json), ConfigurationException);
            continue;
        }
        const auto config = createFrom(json);
        // Fatal on purpose, as the next line dereferences the pointer; a null result ends the test
        // and leaves the later rows unrun.
        ASSERT_TRUE(config);
        c.check(*config);
    }
}

// POC_URL is left out of the list because it is optional: CaseTable shows that its absence gives
// nullopt.
TEST_F(AppConfigTest, EveryRequiredKeyMissingFails)
{
    for (const char *key :
         {"ENV_NAME", "GATEWAY_URL", "SYNC_URL", "WS_URL", "NEW_WS_URL", "ALLOW_SCREENSHOTS", "WEBSOCKET_ENABLED", "USE_VODOZEMAC"}) {
        SCOPED_TRACE(key);
        Json json = validEnv();
        json.erase(key);
        try {
            createFrom(json);
            // Reached only if creation did not throw. The failure is not fatal, so the remaining
            // keys are still tried.
            ADD_FAILURE() << "missing key accepted";
        } catch (const ConfigurationException &error) {
            // The exception's text has to contain the key, so that a broken environment can be
            // traced to its missing entry.
            EXPECT_TRUE(error.text().contains(QLatin1String(key)));
        }
    }
}

TEST_F(AppConfigTest, TextThatIsNotJsonFails)
{
    // Cut off after the colon, so the key has no value and the object is never closed.
    EXPECT_THROW(createFrom(QStringLiteral("{\"ENV_NAME\": ")), ConfigurationException);
    EXPECT_THROW(createFrom(QString()), ConfigurationException);
}

// Calls createAppConfig() directly, because createFrom() would register the brand whose absence is
// tested.
TEST_F(AppConfigTest, WithoutBrandConfigCreationFails)
{
    EXPECT_THROW(test::runSync(createAppConfig()), ServiceNotFoundException);
}

// Compares the whole string, so renaming, reordering or adding a field breaks it. USE_VODOZEMAC
// shows up twice, as vodozemacEnabled: false and as e2eeImpl: libolm.
TEST_F(AppConfigTest, TextFormsListTheFieldsInOrder)
{
    const auto config = createFrom(validEnv());
    EXPECT_EQ(config->toString(),
              QStringLiteral("AppConfig(environment: Environment(name: TEST, gatewayUrl: http://127.0.0.1:4000/graphql, "
                             "syncUrl: http://127.0.0.1:4000/sync, wsUrl: ws://127.0.0.1:4000/graphql, "
                             "newWsUrl: ws://127.0.0.1:4000/realtime, pocUrl: https://tenant.example, allowScreenshots: false, "
                             "websocketEnabled: true, vodozemacEnabled: false), buildType: release, platform: windows, e2eeImpl: libolm)"));
}

TEST_F(AppConfigTest, RegisteredConfigIsWhatAppConfigReturns)
{
    // Has to come before the put below: it proves that the later success is due to the
    // registration.
    EXPECT_THROW(appConfig(), ServiceNotFoundException);
    const auto config = createFrom(validEnv());
    ServiceRegistry::instance().put<AppConfig>(config, true);
    EXPECT_EQ(appConfig(), *config);
}

TEST_F(AppConfigTest, ShippedAssetsAreCompleteAndPointAtLoopback)
{
    for (const char *name : {"env/prod.json", "env/stage_gcp.json"}) {
        SCOPED_TRACE(name);
        const QString text = loadAssetText(QString::fromLatin1(name));
        // Parses each asset straight into an Environment, without brand or registry, so the stage
        // file is covered although creation does not read it.
        const auto environment = Environment::fromEnv(Json::parse(text.toStdString()));
        EXPECT_FALSE(environment.name.isEmpty());
        for (const QString &address : {environment.gatewayUrl, environment.syncUrl, environment.wsUrl, environment.newWsUrl,
                                       environment.pocUrl.value_or(QStringLiteral("http://127.0.0.1"))})
            EXPECT_EQ(QUrl(address).host(), QStringLiteral("127.0.0.1")) << address.toStdString();
    }
    // The configuration is built from prod.json alone, which resolves tenants at the local server.
    const auto config = createFrom(loadAssetText(QStringLiteral("env/prod.json")));
    EXPECT_EQ(config->environment.pocUrl, QStringLiteral("http://127.0.0.1:4000"));
    EXPECT_THROW(loadAssetText(QStringLiteral("env/missing.json")), TextException);
}

} // namespace
} // namespace tolvic
