/*
 * Checks where the addresses of outside services come from and how a plain GET to such a service
 * behaves. The first group reads ServiceEndpoints from JSON, from a registered BrandConfig and
 * from a registered ServiceEndpoints, and clears the shared registry after each test. The second
 * group runs httpGet against a fake server whose handler looks at the fixture's body and status
 * when a request arrives, so a test sets them before it sends. The transfers use a network manager
 * that hangs below the application object and outlives a single test, and the last test releases
 * it and checks that a new one takes its place.
 */
#include "backend/assets.h"
#include "backend/brand_config.h"
#include "backend/http/http_transfer.h"
#include "backend/server_exceptions.h"
#include "backend/service_endpoints.h"
#include "backend/service_registry.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QUrl>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvic {
namespace {

using Json = nlohmann::ordered_json;

class ServiceEndpointsTest : public ::testing::Test {
protected:
    // Registered objects outlive the test that put them there. Left in place, a registered
    // ServiceEndpoints would win in the next test as well, and the expectation of empty endpoints
    // would depend on the order of the tests.
    void TearDown() override { ServiceRegistry::instance().reset(true); }
};

TEST_F(ServiceEndpointsTest, ReadsEachKeyAndTreatsMissingOrNonTextAsEmpty)
{
    // The blanks around the first address are part of the case: they must be gone from the value
    // read.
    const auto full = ServiceEndpoints::fromConfig(Json::parse(R"({
        "mapTileBaseUrl": " https://tiles.test ", "placeSearchBaseUrl": "https://places.test",
        "gifMediaBaseUrl": "https://media.test", "gifSearchBaseUrl": "https://gifs.test/v1",
        "gifApiKey": "abc", "helpCenterBaseUrl": "https://help.test"})"));
    EXPECT_EQ(full.mapTileBaseUrl, QStringLiteral("https://tiles.test"));
    EXPECT_EQ(full.placeSearchBaseUrl, QStringLiteral("https://places.test"));
    EXPECT_EQ(full.gifMediaBaseUrl, QStringLiteral("https://media.test"));
    EXPECT_EQ(full.gifSearchBaseUrl, QStringLiteral("https://gifs.test/v1"));
    EXPECT_EQ(full.gifApiKey, QStringLiteral("abc"));
    EXPECT_EQ(full.helpCenterBaseUrl, QStringLiteral("https://help.test"));

    // A number, null and an array each read as empty text instead of raising an error. The keys
    // left out are empty too, so the whole object equals a default one.
    const auto odd = ServiceEndpoints::fromConfig(Json::parse(R"({"mapTileBaseUrl": 7, "gifApiKey": null, "helpCenterBaseUrl": ["x"]})"));
    EXPECT_EQ(odd, ServiceEndpoints{});
    EXPECT_EQ(ServiceEndpoints::fromConfig(Json::parse("[1, 2]")), ServiceEndpoints{});
    // With exceptions switched off, parse answers a discarded value for broken text, and
    // fromConfig has to accept that as well.
    EXPECT_EQ(ServiceEndpoints::fromConfig(Json::parse("not json", nullptr, false)), ServiceEndpoints{});
}

TEST_F(ServiceEndpointsTest, RegisteredEndpointsWinOverTheConfigurationWhichIsRereadWhenItChanges)
{
    EXPECT_EQ(serviceEndpoints(), ServiceEndpoints{});
    auto brand = std::make_shared<BrandConfig>();
    brand->prodEnvJson = QStringLiteral(R"({"mapTileBaseUrl": "http://127.0.0.1:1/tiles"})");
    ServiceRegistry::instance().put<BrandConfig>(brand, true);
    EXPECT_EQ(serviceEndpoints().mapTileBaseUrl, QStringLiteral("http://127.0.0.1:1/tiles"));
    // Changes the registered object in place without registering it again. A result cached for the
    // object and not for its text would still name port 1.
    brand->prodEnvJson = QStringLiteral(R"({"mapTileBaseUrl": "http://127.0.0.1:2/tiles"})");
    EXPECT_EQ(serviceEndpoints().mapTileBaseUrl, QStringLiteral("http://127.0.0.1:2/tiles"));

    // Sets one address and leaves the others empty. The comparison below then also shows that the
    // gaps are not filled from the brand configuration, which is still registered and names a map
    // address.
    ServiceEndpoints own;
    own.helpCenterBaseUrl = QStringLiteral("http://127.0.0.1:3/help");
    ServiceRegistry::instance().put<ServiceEndpoints>(std::make_shared<ServiceEndpoints>(own), true);
    EXPECT_EQ(serviceEndpoints(), own);
}

TEST_F(ServiceEndpointsTest, GifApiKeyIsThirtyTwoAsciiLettersAndDigits)
{
    struct Case {
        QString key;
        bool valid;
    };
    // The rows with a wrong last character are 32 long, so they fail by the character and not by
    // the length. The accented letter and the full-width digit count as letter and digit in
    // Unicode, so a check built on QChar's general letter test would let them through.
    const Case cases[] = {
        {QStringLiteral("TolvicLocalGifServiceKey20260101"), true},
        {QStringLiteral("0123456789abcdefABCDEF0123456789"), true},
        {QStringLiteral("TolvicLocalGifServiceKey2026010"), false},   // 31
        {QStringLiteral("TolvicLocalGifServiceKey202601011"), false}, // 33
        {QStringLiteral("TolvicLocalGifServiceKey2026010-"), false},
        {QStringLiteral("TolvicLocalGifServiceKey2026010 "), false},
        {QStringLiteral("TolvicLocalGifServiceKey2026010\u00e9"), false},
        {QStringLiteral("TolvicLocalGifServiceKey2026010\uff11"), false}, // a full-width digit
        {QString(), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isValidGifApiKey(c.key), c.valid) << c.key.toStdString();
}

TEST_F(ServiceEndpointsTest, ShippedConfigurationsNameEveryServiceAtTheLocalServerWithAValidKey)
{
    for (const char *name : {"env/prod.json", "env/stage_gcp.json"}) {
        SCOPED_TRACE(name);
        const auto endpoints = ServiceEndpoints::fromConfig(Json::parse(loadAssetText(QString::fromLatin1(name)).toStdString()));
        // A key missing from the file reads as an empty address, whose host is empty, so the
        // checks below report it. Port and path are left open.
        for (const QString &address : {endpoints.mapTileBaseUrl, endpoints.placeSearchBaseUrl, endpoints.gifMediaBaseUrl,
                                       endpoints.gifSearchBaseUrl, endpoints.helpCenterBaseUrl}) {
            const QUrl url(address);
            EXPECT_TRUE(url.isValid()) << address.toStdString();
            EXPECT_EQ(url.host(), QStringLiteral("127.0.0.1")) << address.toStdString();
        }
        EXPECT_TRUE(isValidGifApiKey(endpoints.gifApiKey));
    }
}

// The GET to outside services: the headers given, and a cap on the answer's size.
class OutsideGetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler reads the members through this at the time of the request, so a test can
        // change the body or status between two calls. The two special paths return early and
        // ignore both members.
        m_server.setHandler([this](const test::FakeHttpServer::Request &request) {
            test::FakeHttpServer::Response response;
            if (request.path == "/silent") {
                // Leaves the request waiting, which gives a test a transfer to interrupt.
                response.noAnswer = true;
                return response;
            }
            if (request.path == "/moved") {
                response.status = 302;
                // Points back to this server, so a client that followed the redirect would leave a
                // second request in the server's list.
                response.headers = {{"Location", m_server.url(QStringLiteral("/elsewhere")).toEncoded()}};
                return response;
            }
            response.status = m_status;
            response.body = m_body;
            return response;
        });
    }
    void TearDown() override
    {
        // Replies cut off at the cap are deleted later: let the event loop do it before the end.
        test::processEventsUntil(
            [] {
                // Qt holds deferred deletions back for an event loop of the right level, so they
                // are sent explicitly here. The condition answers false on purpose of waiting:
                // events go on being processed until the limit of 200 is used up.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return false;
            },
            200);
    }
    test::FakeHttpServer m_server;
    QByteArray m_body;
    int m_status = 200;
};

TEST_F(OutsideGetTest, SendsTheHeadersAndAcceptsAnAnswerUpToTheCap)
{
    // As long as the cap passed below, which fixes the limit as inclusive: 1000 bytes pass with a
    // cap of 1000.
    m_body = QByteArray(1000, 'a');
    const HttpHeaders headers{{"User-Agent", "tolvic_map (test)"}, {"Accept", "image/png"}};
    const HttpResponse response = test::runSync(httpGet(m_server.url(QStringLiteral("/tiles/1/0/0.png")), headers, 1000));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, m_body);
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_EQ(m_server.requests()[0].path, QByteArray("/tiles/1/0/0.png"));
    EXPECT_EQ(m_server.requests()[0].header("User-Agent"), QByteArray("tolvic_map (test)"));
    EXPECT_EQ(m_server.requests()[0].header("Accept"), QByteArray("image/png"));
}

TEST_F(OutsideGetTest, AnAnswerLongerThanTheCapFailsAndAnErrorStatusIsStillAnAnswer)
{
    // Far above the first cap, and one byte above the second: 262144 bytes against 262143. Both
    // must fail, however much of the answer has already come in.
    m_body = QByteArray(256 * 1024, 'b');
    EXPECT_THROW(test::runSync(httpGet(m_server.url(QStringLiteral("/places/search")), {}, 1000)), SocketException);
    EXPECT_THROW(test::runSync(httpGet(m_server.url(QStringLiteral("/places/search")), {}, m_body.size() - 1)), SocketException);

    m_body = "{}";
    // An error status does not throw. The caller gets the response and has to look at the status
    // itself; the exception is kept for transfers that fail.
    m_status = 503;
    EXPECT_EQ(test::runSync(httpGet(m_server.url(QStringLiteral("/places/search")), {}, 1000)).status, 503);
}

TEST_F(OutsideGetTest, ARedirectIsTheAnswerAndIsNotFollowed)
{
    m_body = "followed";
    const HttpHeaders headers{{"User-Agent", "tolvic_map (test)"}};
    const HttpResponse capped = test::runSync(httpGet(m_server.url(QStringLiteral("/moved")), headers, 1000));
    EXPECT_EQ(capped.status, 302);
    // The handler's redirect leaves the body unset, so this text could come only from the target
    // of the redirect.
    EXPECT_NE(capped.body, m_body);
    // The same request without headers and cap, to show that the defaults do not follow redirects
    // either.
    const HttpResponse plain = test::runSync(httpGet(m_server.url(QStringLiteral("/moved"))));
    EXPECT_EQ(plain.status, 302);
    // Two calls, two requests: following either redirect would add one for the other path.
    ASSERT_EQ(m_server.requests().size(), 2u);
    EXPECT_EQ(m_server.requests()[0].path, QByteArray("/moved"));
    EXPECT_EQ(m_server.requests()[1].path, QByteArray("/moved"));
}

// At the end of the event loop the transfers' network manager goes: what still waits ends as
// unanswered at once, and a later transfer gets a manager of its own.
TEST_F(OutsideGetTest, ReleasedTheNetworkEndsWhatWaitsAndALaterTransferStillRuns)
{
    m_body = "answer";
    // Makes sure that a network manager exists before the managers are counted.
    test::runSync(httpGet(m_server.url(QStringLiteral("/first")), {}, 1000));
    // Counted and compared later, since the application object may hold other managers as well.
    const qsizetype managers = QCoreApplication::instance()->findChildren<QNetworkAccessManager *>().size();
    ASSERT_GE(managers, 1);

    std::exception_ptr failure;
    bool ended = false;
    // A coroutine lambda that captures nothing: the lambda is a temporary that is gone after this
    // statement, while the coroutine is still suspended. Parameters are copied into the
    // coroutine's frame, captures would dangle. The two pointers refer to locals of the test,
    // which outlive the wait.
    auto waiting = [](QUrl url, std::exception_ptr *failure, bool *ended) -> QCoro::Task<> {
        try {
            // The long timeout keeps the transfer from ending by itself, so its end can be put
            // down to the release.
            QCoro::Task<HttpResponse> getting = httpGet(url, {}, 1000, std::chrono::seconds(60));
            co_await std::move(getting);
        } catch (...) {
            *failure = std::current_exception();
        }
        *ended = true;
    }(m_server.url(QStringLiteral("/silent")), &failure, &ended);
    QCoro::Task<> running = std::move(waiting);
    // Waits until the server has seen both the first request and the silent one. Releasing earlier
    // might hit a transfer that has not left yet.
    ASSERT_TRUE(test::processEventsUntil([&] { return m_server.requests().size() == 2; }));

    releaseHttpNetwork();
    // No events are processed since the release, so the waiting coroutine must have been resumed
    // within that call.
    EXPECT_TRUE(ended);
    EXPECT_EQ(QCoreApplication::instance()->findChildren<QNetworkAccessManager *>().size(), managers - 1);
    // Rethrowing an empty exception pointer is undefined, so the test stops here if nothing was
    // caught.
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), SocketException);

    EXPECT_EQ(test::runSync(httpGet(m_server.url(QStringLiteral("/later")), {}, 1000)).body, m_body);
}

} // namespace
} // namespace tolvic
