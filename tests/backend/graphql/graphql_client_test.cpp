#include "backend/async/clock.h"
#include "backend/graphql/generated/av_call_signaling_graphql.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/generated/messages_graphql.h"
#include "backend/graphql/generated/pre_keys_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/server_address.h"
#include "backend/graphql/token_provider.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"
#include "support/collect_results.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/recording_sign_out_handler.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <gtest/gtest.h>

#include <QByteArray>

using namespace tolvic;
using namespace std::chrono_literals;
using Json = graphql::Json;
using test::FakeHttpServer;

namespace {

using test::RecordingSignOutHandler;

using test::fixedToken;
using test::MemoryTokenStore;
using test::tokenExpiringAt;

QString linkFailureText(const QueryResult<Mutation$AcquireRtcAuth> &result)
{
    if (!result.exception || !result.exception->linkException || !result.exception->linkException->originalException)
        return {};
    try {
        std::rethrow_exception(result.exception->linkException->originalException);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

template<typename E, typename T>
bool linkFailureIs(const QueryResult<T> &result)
{
    if (!result.exception || !result.exception->linkException || !result.exception->linkException->originalException)
        return false;
    try {
        std::rethrow_exception(result.exception->linkException->originalException);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

const QByteArray kRtcAnswer = R"({"data":{"acquireRtcAuth":{"password":"p","username":"u"}}})";

// One AcquireRtcAuth request whose result lands in `out`.
QCoro::Task<> collectRtc(std::shared_ptr<GraphQLClient> client, std::shared_ptr<std::vector<QueryResult<Mutation$AcquireRtcAuth>>> out)
{
    return test::collectInto(mutate$AcquireRtcAuth(std::move(client), Options$Mutation$AcquireRtcAuth()), std::move(out));
}

// A manual clock that counts the timers started, so that a test knows when the client has taken
// in what arrived.
class CountingClock final : public Clock {
public:
    QDateTime nowUtc() const override { return manual.nowUtc(); }
    std::chrono::milliseconds monotonic() const override { return manual.monotonic(); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override { return manual.sleep(duration); }
    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback) override
    {
        ++started;
        return manual.startTimer(interval, periodic, std::move(callback));
    }

    ManualClock manual;
    int started = 0;
};

class GraphQLClientTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceRegistry::instance().put<SignOutHandler>(auth); }
    void TearDown() override { ServiceRegistry::instance().remove<SignOutHandler>(); }

    std::shared_ptr<GraphQLClient> client(GraphQLClient::TokenSource tokens = {},
                                          std::chrono::milliseconds timeout = GraphQLClient::kAuthenticatedTimeout, Clock *clock = nullptr)
    {
        GraphQLClient::Config config;
        config.gatewayUrl = server.url();
        config.tokenSource = std::move(tokens);
        config.timeout = timeout;
        config.clock = clock;
        return std::make_shared<GraphQLClient>(std::move(config));
    }

    int requestsFor(const char *operation) const
    {
        int count = 0;
        for (const auto &request : server.requests()) {
            if (request.body.contains(QByteArray("mutation ") + operation) || request.body.contains(QByteArray("query ") + operation))
                ++count;
        }
        return count;
    }

    FakeHttpServer server;
    std::shared_ptr<RecordingSignOutHandler> auth = std::make_shared<RecordingSignOutHandler>();
};

} // namespace

// ---- the request on the wire ---------------------------------------------------------------------

TEST_F(GraphQLClientTest, SendsExactBodyAndHeaders)
{
    server.setHandler([](const FakeHttpServer::Request &) {
        return FakeHttpServer::json(R"({"data":{"reservePreKey":{"key":"1#abc","deviceId":"d1","identityKey":"ik"}}})");
    });
    auto result = test::runSync(mutate$ReservePreKeyMutation(
        client(fixedToken(QStringLiteral("Bearer tok"))),
        Options$Mutation$ReservePreKeyMutation(Variables$Mutation$ReservePreKeyMutation(QStringLiteral("d1")))));

    ASSERT_EQ(server.requests().size(), 1u);
    const auto &request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/graphql");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    const QByteArray expected = QByteArray(R"({"operationName":null,"variables":{"deviceId":"d1"},"query":)")
                                + QByteArray::fromStdString(Json(document$Mutation$ReservePreKeyMutation.queryText).dump()) + "}";
    EXPECT_EQ(request.body, expected);

    auto data = dataOrThrow(std::move(result));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->reservePreKey().identityKey(), QStringLiteral("ik"));
}

TEST_F(GraphQLClientTest, PinsVariablesOfRepresentativeOperations)
{
    server.setHandler([](const FakeHttpServer::Request &) { return FakeHttpServer::json(R"({"data":null})"); });
    auto unauthenticated = client();
    test::runSync(mutate$AddMessageMutation(unauthenticated,
                                            Options$Mutation$AddMessageMutation(Variables$Mutation$AddMessageMutation(
                                                QStringLiteral("ct"), QStringLiteral("c1"), QStringLiteral("d1"), QStringLiteral("m1"), 0,
                                                false, QStringLiteral("s1"), true, Input$BackupMessageInput(QStringLiteral("plain"))))));
    test::runSync(mutate$LoginMutation(
        unauthenticated, Options$Mutation$LoginMutation(Variables$Mutation$LoginMutation(QStringLiteral("a@b.c"), QStringLiteral("pw")))));
    test::runSync(query$SyncEventsQuery(unauthenticated));
    test::runSync(mutate$ConsumeSyncEventMutation(
        unauthenticated, Options$Mutation$ConsumeSyncEventMutation(Variables$Mutation$ConsumeSyncEventMutation(QStringLiteral("e1")))));

    ASSERT_EQ(server.requests().size(), 4u);
    const char *expectedVariables[] = {
        R"({"message":"ct","conversationId":"c1","deviceId":"d1","messageId":"m1","keyType":0,"isMentioned":false,"sessionId":"s1","notify":true,"backupMessage":{"messageTLS":"plain"}})",
        R"({"email":"a@b.c","password":"pw"})",
        R"({})",
        R"({"eventId":"e1"})",
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const Json body = Json::parse(server.requests()[i].body.toStdString());
        EXPECT_EQ(body.begin().key(), "operationName");
        EXPECT_TRUE(body["operationName"].is_null());
        EXPECT_EQ(body["variables"].dump(), expectedVariables[i]) << i;
        EXPECT_FALSE(server.requests()[i].hasHeader("authorization")) << i;
    }
    EXPECT_TRUE(QByteArray::fromStdString(Json::parse(server.requests()[1].body.toStdString())["query"].get<std::string>())
                    .contains("$organizationId: String"));
}

// ---- time-outs, redirects and other link failures ---------------------------------------------

TEST_F(GraphQLClientTest, RequestWithoutAnyAnswerFailsWithTimeOut)
{
    for (const auto timeout : {GraphQLClient::kAuthenticatedTimeout, GraphQLClient::kUnauthenticatedTimeout}) {
        ManualClock clock;
        server.setHandler([](const FakeHttpServer::Request &) {
            FakeHttpServer::Response response;
            response.noAnswer = true;
            return response;
        });
        auto results = std::make_shared<std::vector<QueryResult<Mutation$AcquireRtcAuth>>>();
        const std::size_t before = server.requests().size();
        auto task = collectRtc(client(fixedToken(QStringLiteral("Bearer t")), timeout, &clock), results);
        ASSERT_TRUE(test::processEventsUntil([&] { return server.requests().size() == before + 1; }));
        clock.advance(timeout - 1ms);
        test::drainEvents();
        EXPECT_TRUE(results->empty()) << timeout.count();
        clock.advance(1ms);
        ASSERT_TRUE(test::processEventsUntil([&] { return !results->empty(); }));
        EXPECT_TRUE(linkFailureIs<TimeoutException>(results->front())) << linkFailureText(results->front()).toStdString();
        try {
            dataOrThrow(std::move(results->front()));
            ADD_FAILURE() << "no failure";
        } catch (const NetworkException &e) {
            EXPECT_EQ(friendlyErrorMessage(e), QStringLiteral("No internet connection. Please check your connection and try again."));
        }
    }
    EXPECT_EQ(createUnauthenticatedClient(server.url())->timeout(), 30s);
    EXPECT_EQ(createGraphQLClient(server.url(), QUrl(), fixedToken(QString()))->timeout(), 5s);
}

// One request on a manual clock whose answer, after its first bytes, comes at a steady number of
// bytes a second (none: it stops coming) until it is whole or the request ends.
class PacedAnswer {
public:
    PacedAnswer(FakeHttpServer &server, CountingClock &clock)
        : m_server(server)
        , m_clock(clock)
    {
    }

    struct Outcome {
        std::optional<QueryResult<Mutation$AcquireRtcAuth>> result;
        std::chrono::milliseconds took{0};
        QByteArray sent;
    };

    // `body` is answered, `first` bytes at once, then `perSecond` bytes a second, half of them
    // every 500 ms of the clock, until `limit`.
    Outcome run(const std::shared_ptr<GraphQLClient> &client, const QByteArray &body, qsizetype first, double perSecond,
                std::chrono::milliseconds limit = 120s)
    {
        m_server.setHandler([body, first](const FakeHttpServer::Request &) {
            FakeHttpServer::Response response = FakeHttpServer::json(body);
            response.sendFirst = first;
            return response;
        });
        auto results = std::make_shared<std::vector<QueryResult<Mutation$AcquireRtcAuth>>>();
        const std::size_t before = m_server.requests().size();
        const int startedBefore = m_clock.started;
        auto task = collectRtc(client, results);
        Outcome outcome;
        // The request is in and its first bytes were taken in: the silence started again with its
        // headers and with its bytes, and the watch of its pace started.
        if (!test::processEventsUntil(
                [&] { return m_server.requests().size() == before + 1 && (m_clock.started >= startedBefore + 4 || !results->empty()); }))
            return outcome;
        qsizetype sent = first;
        double owed = 0;
        while (results->empty() && outcome.took < limit) {
            const int started = m_clock.started;
            m_clock.manual.advance(500ms);
            outcome.took += 500ms;
            test::drainEvents();
            if (!results->empty())
                break;
            owed += perSecond / 2;
            const auto bytes = qsizetype(owed);
            if (bytes == 0)
                continue;
            owed -= double(bytes);
            const qsizetype held = m_server.sendMore(bytes);
            sent = body.size() - held;
            // The client takes the part in (and starts its silence again), or ends, before the clock
            // moves on.
            test::processEventsUntil([&] { return m_clock.started > started || !results->empty(); });
        }
        if (!results->empty())
            outcome.result = std::move(results->front());
        outcome.sent = body.left(sent);
        return outcome;
    }

private:
    FakeHttpServer &m_server;
    CountingClock &m_clock;
};

// An answer held to a floor of `rate` bytes a second over the standard window, on `clock`.
std::shared_ptr<GraphQLClient> pacedClient(const QUrl &url, CountingClock &clock, qsizetype rate)
{
    GraphQLClient::Config config;
    config.gatewayUrl = url;
    config.tokenSource = fixedToken(QStringLiteral("Bearer t"));
    config.clock = &clock;
    config.minAnswerRate = rate;
    return std::make_shared<GraphQLClient>(std::move(config));
}

// The time-out measures silence; beyond it, an answer that began must bring the floor's share in
// every window of it, however long it is in all: a steady answer above the floor is waited for over
// many windows, one below it (a server that dribbles a byte a second) is abandoned once a window
// has passed, with SlowAnswerException holding what arrived, and one that stops coming fails at
// the time-out. (Before, an answer had to be whole within the time-out plus 1 s per 16 KiB that
// arrived: an answer on a link slower than 16 KiB a second never arrived once it was large.)
TEST_F(GraphQLClientTest, AnAnswerIsWaitedForAsLongAsEachWindowBringsTheFloorsShare)
{
    EXPECT_EQ(GraphQLClient::kMinAnswerRate, 1024);
    EXPECT_EQ(GraphQLClient::kPaceWindow, 10s);
    // Most cases hold the answer to a floor of 100 bytes a second, so that it is short.
    constexpr qsizetype kFloor = 100;
    struct Case {
        const char *name;
        double perSecond;
        bool whole;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
        qsizetype floor = kFloor;
    };
    const Case cases[] = {
        {"a fifth above the floor, for five minutes", 120, true, 290s, 310s},
        {"at three fifths of the floor", 60, false, GraphQLClient::kPaceWindow, GraphQLClient::kPaceWindow + 1s},
        {"a byte a second", 1, false, GraphQLClient::kPaceWindow, GraphQLClient::kPaceWindow + 1s},
        {"it stops coming", 0, false, GraphQLClient::kAuthenticatedTimeout, GraphQLClient::kAuthenticatedTimeout},
        {"4 KiB a second on the application's floor, for five minutes", 4096, true, 290s, 310s, GraphQLClient::kMinAnswerRate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CountingClock clock;
        PacedAnswer paced(server, clock);
        // Five minutes of answer at the steady rates.
        const QByteArray longAnswer = kRtcAnswer + QByteArray(c.floor == kFloor ? 36000 : 300 * 4096, ' ');
        auto outcome = paced.run(pacedClient(server.url(), clock, c.floor), longAnswer, 10, c.perSecond, 400s);
        ASSERT_TRUE(outcome.result.has_value()) << "no end after " << outcome.took.count() << " ms";
        EXPECT_GE(outcome.took, c.atLeast);
        EXPECT_LE(outcome.took, c.atMost);
        const QueryResult<Mutation$AcquireRtcAuth> &result = *outcome.result;
        if (c.whole) {
            auto data = dataOrThrow(std::move(*outcome.result));
            ASSERT_TRUE(data.has_value());
            EXPECT_EQ(data->acquireRtcAuth().password(), QStringLiteral("p"));
            continue;
        }
        EXPECT_TRUE(linkFailureIs<TimeoutException>(result))
            << "a kind of time-out, to the user: " << linkFailureText(result).toStdString();
        if (c.perSecond == 0) {
            EXPECT_FALSE(linkFailureIs<SlowAnswerException>(result));
            continue;
        }
        ASSERT_TRUE(linkFailureIs<SlowAnswerException>(result)) << linkFailureText(result).toStdString();
        EXPECT_EQ(linkFailureText(result), QStringLiteral("The server's answer came slower than 100 bytes a second for 10 seconds"));
        try {
            std::rethrow_exception(result.exception->linkException->originalException);
        } catch (const SlowAnswerException &e) {
            EXPECT_EQ(e.received(), outcome.sent);
        }
    }
}

// Each abandonment halves the floor of the client's next requests (and of the clients made from
// it), so an answer on a link slower than the floor arrives on a later try; an answer that came
// whole over a full window sets the floor to what its slowest window brought, back up to the full
// floor once the link is fast again. Answers shorter than a window prove nothing and change nothing.
TEST_F(GraphQLClientTest, AfterAnAbandonedAnswerTheNextTryAllowsMoreUntilALongAnswerProvesTheLinkFaster)
{
    constexpr qsizetype kFloor = 400;
    CountingClock clock;
    PacedAnswer paced(server, clock);
    const auto client = pacedClient(server.url(), clock, kFloor);
    const auto patient = client->withTimeout(60s);
    struct Try {
        const char *name;
        double perSecond;
        qsizetype padding; // of the answer, in blanks
        bool fromPatient;
        bool whole;
        qsizetype floorAfter;
    };
    const Try tries[] = {
        {"a link at 120 bytes a second", 120, 6000, false, false, 200},
        {"again", 120, 6000, false, false, 100},
        {"again, on a client made from it", 120, 6000, true, true, 100},
        {"a short answer, fast", 100000, 0, false, true, 100},
        {"a long answer at 300 bytes a second", 300, 6000, false, true, 200},
        {"a long answer at 2,000 bytes a second", 2000, 30000, true, true, 400},
    };
    for (const Try &t : tries) {
        SCOPED_TRACE(t.name);
        const auto outcome = paced.run(t.fromPatient ? patient : client, kRtcAnswer + QByteArray(t.padding, ' '), 10, t.perSecond);
        ASSERT_TRUE(outcome.result.has_value());
        EXPECT_EQ(outcome.result->exception.has_value(), !t.whole) << linkFailureText(*outcome.result).toStdString();
        EXPECT_EQ(client->answerRateFloor(), t.floorAfter);
        EXPECT_EQ(patient->answerRateFloor(), t.floorAfter);
    }
    // Halved ten times at most: a byte a second.
    for (int i = 0; i < 12; ++i)
        (void)paced.run(client, kRtcAnswer + QByteArray(6000, ' '), 10, 0.5);
    EXPECT_EQ(client->answerRateFloor(), 1);
}

// Until its answer begins, a request is given at least what the floor needs to carry it: a large
// request (the network's buffers take it in at once, long before it has arrived) gets no answer for
// longer than the silence time-out and is still waited for; one that gets none in that time was
// carried too slowly (SlowAnswerException) and the next try allows more. A small one times out as
// ever. (Before, a text of 150 KiB sent over a link of 12 KiB a second timed out after 5 s, every
// time.)
TEST_F(GraphQLClientTest, ALargeRequestIsGivenTheTimeTheFloorNeedsToCarryIt)
{
    constexpr qsizetype kFloor = 1000;
    server.setHandler([](const FakeHttpServer::Request &) {
        FakeHttpServer::Response response;
        response.noAnswer = true;
        return response;
    });
    CountingClock clock;
    const auto client = pacedClient(server.url(), clock, kFloor);
    for (const int textBytes : {100, 60000}) {
        SCOPED_TRACE(textBytes);
        const QString text(textBytes, QLatin1Char('x'));
        auto results = std::make_shared<std::vector<QueryResult<Mutation$AddMessageMutation>>>();
        const std::size_t before = server.requests().size();
        auto task =
            test::collectInto(mutate$AddMessageMutation(client, Options$Mutation$AddMessageMutation(Variables$Mutation$AddMessageMutation(
                                                                    text, QStringLiteral("c1"), QStringLiteral("d1"), QStringLiteral("m1"),
                                                                    0, false, QStringLiteral("s1"), true, Input$BackupMessageInput(text)))),
                              results);
        ASSERT_TRUE(test::processEventsUntil([&] { return server.requests().size() == before + 1; }));
        const qsizetype requestBytes = server.requests().back().body.size();
        const std::chrono::milliseconds allowed = std::max<std::chrono::milliseconds>(
            GraphQLClient::kAuthenticatedTimeout, std::chrono::milliseconds(requestBytes * 1000 / kFloor));
        clock.manual.advance(allowed - 1ms);
        test::drainEvents();
        EXPECT_TRUE(results->empty()) << "gave up before " << allowed.count() << " ms for " << requestBytes << " bytes";
        clock.manual.advance(1ms);
        ASSERT_TRUE(test::processEventsUntil([&] { return !results->empty(); }));
        const bool large = textBytes > 1000;
        EXPECT_TRUE(linkFailureIs<TimeoutException>(results->front()));
        EXPECT_EQ(linkFailureIs<SlowAnswerException>(results->front()), large);
        EXPECT_EQ(client->answerRateFloor(), large ? kFloor / 2 : kFloor);
        if (large)
            EXPECT_GT(allowed, 100s);
    }
}

// An answer longer than the client's limit is cut off there: the request fails with
// AnswerTooLargeException, which holds the bytes up to the limit; one of exactly the limit is read.
TEST_F(GraphQLClientTest, AnswerLongerThanTheLimitFailsHoldingItsBeginning)
{
    EXPECT_EQ(GraphQLClient::kMaxAnswerBytes, 16 * 1024 * 1024);
    EXPECT_EQ(createGraphQLClient(server.url(), QUrl(), fixedToken(QString()))->maxAnswerBytes(), GraphQLClient::kMaxAnswerBytes);
    EXPECT_EQ(createUnauthenticatedClient(server.url())->maxAnswerBytes(), GraphQLClient::kMaxAnswerBytes);

    const qsizetype limit = kRtcAnswer.size();
    struct Case {
        const char *name;
        QByteArray body;
        int status;
        bool tooLarge;
    };
    const Case cases[] = {
        {"exactly the limit", kRtcAnswer, 200, false},
        {"one byte more", kRtcAnswer + " ", 200, true},
        {"a megabyte more", kRtcAnswer + QByteArray(1024 * 1024, ' '), 200, true},
        {"a long error page", QByteArray(2 * limit, 'x'), 500, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const FakeHttpServer::Request &) { return FakeHttpServer::json(c.body, c.status); });
        GraphQLClient::Config config;
        config.gatewayUrl = server.url();
        config.maxAnswerBytes = limit;
        auto result =
            test::runSync(mutate$AcquireRtcAuth(std::make_shared<GraphQLClient>(std::move(config)), Options$Mutation$AcquireRtcAuth()));
        if (!c.tooLarge) {
            auto data = dataOrThrow(std::move(result));
            ASSERT_TRUE(data.has_value());
            EXPECT_EQ(data->acquireRtcAuth().username(), QStringLiteral("u"));
            continue;
        }
        ASSERT_TRUE(result.exception && result.exception->linkException);
        try {
            std::rethrow_exception(result.exception->linkException->originalException);
        } catch (const AnswerTooLargeException &e) {
            EXPECT_EQ(e.received(), c.body.left(limit));
        } catch (...) {
            ADD_FAILURE() << "not cut off: " << linkFailureText(result).toStdString();
        }
        EXPECT_THROW(dataOrThrow(std::move(result)), NetworkException);
    }
}

TEST_F(GraphQLClientTest, AnswersThatAreNotGraphQLResultsBecomeLinkFailures)
{
    struct Case {
        const char *name;
        FakeHttpServer::Response response;
    };
    FakeHttpServer::Response redirect = FakeHttpServer::json(kRtcAnswer, 302);
    redirect.headers.append(qMakePair(QByteArray("Location"), server.url(QStringLiteral("/elsewhere")).toEncoded()));
    FakeHttpServer::Response dropped;
    dropped.closeConnection = true;
    const Case cases[] = {
        {"302 redirect", redirect},
        {"HTTP 500", FakeHttpServer::json(kRtcAnswer, 500)},
        {"HTTP 400 with errors", FakeHttpServer::json(R"({"errors":[{"message":"bad"}]})", 400)},
        {"not JSON", FakeHttpServer::json("<html></html>")},
        {"JSON but not an object", FakeHttpServer::json("[1,2]")},
        {"neither data nor errors", FakeHttpServer::json(R"({"extensions":{}})")},
        {"dropped connection", dropped},
    };
    for (const auto &c : cases) {
        const std::size_t before = server.requests().size();
        server.setHandler([&](const FakeHttpServer::Request &request) {
            if (request.path != "/graphql")
                return FakeHttpServer::json(kRtcAnswer);
            return c.response;
        });
        auto result = test::runSync(mutate$AcquireRtcAuth(client(), Options$Mutation$AcquireRtcAuth()));
        EXPECT_FALSE(result.data.has_value()) << c.name;
        ASSERT_TRUE(result.exception && result.exception->linkException) << c.name;
        EXPECT_TRUE(linkFailureIs<TransportException>(result)) << c.name;
        EXPECT_THROW(dataOrThrow(std::move(result)), NetworkException) << c.name;
        if (std::string(c.name) == "302 redirect") {
            ASSERT_EQ(server.requests().size(), before + 1) << "the redirect was followed";
        }
    }
}

// Any answer of the server tells that the network is there, a failed one too; a connection that
// ends unanswered does not. Clients made from the client afterwards tell it too.
TEST_F(GraphQLClientTest, EveryHttpAnswerAndNothingElseCountsAsTheServerReached)
{
    FakeHttpServer::Response dropped;
    dropped.closeConnection = true;
    const struct {
        const char *name;
        FakeHttpServer::Response response;
        bool reached;
    } cases[] = {
        {"data", FakeHttpServer::json(kRtcAnswer), true},
        {"HTTP 500", FakeHttpServer::json(kRtcAnswer, 500), true},
        {"HTTP 400 with errors", FakeHttpServer::json(R"({"errors":[{"message":"bad"}]})", 400), true},
        {"not JSON", FakeHttpServer::json("<html></html>"), true},
        {"dropped connection", dropped, false},
    };
    for (const auto &c : cases) {
        server.setHandler([&](const FakeHttpServer::Request &) { return c.response; });
        int reached = 0;
        std::shared_ptr<GraphQLClient> plain = client();
        plain->setServerAnswered([&] { ++reached; });
        test::runSync(mutate$AcquireRtcAuth(plain, Options$Mutation$AcquireRtcAuth()));
        EXPECT_EQ(reached, c.reached ? 1 : 0) << c.name;
        test::runSync(mutate$AcquireRtcAuth(plain->withBearerToken(QStringLiteral("t")), Options$Mutation$AcquireRtcAuth()));
        EXPECT_EQ(reached, c.reached ? 2 : 0) << c.name << ", through a bearer copy";
    }

    // Nothing listens at the address.
    GraphQLClient::Config config;
    {
        FakeHttpServer gone;
        config.gatewayUrl = gone.url();
    }
    auto refused = std::make_shared<GraphQLClient>(std::move(config));
    int reached = 0;
    refused->setServerAnswered([&] { ++reached; });
    const auto result = test::runSync(mutate$AcquireRtcAuth(refused, Options$Mutation$AcquireRtcAuth()));
    EXPECT_TRUE(result.exception.has_value());
    EXPECT_EQ(reached, 0);
}

TEST_F(GraphQLClientTest, ServerErrorsDropDataAndLogoutMarkerStartsSignOut)
{
    struct Case {
        const char *answer;
        const char *message;
        int logouts;
    };
    const Case cases[] = {
        {R"({"data":{"acquireRtcAuth":{"password":"p","username":"u"}},"errors":[{"message":"x","extensions":{"message":"AUTH --- Denied"}}]})",
         "Denied", 0},
        {R"({"errors":[{"message":"x","extensions":{"message":"UNAUTHENTICATED --- Token revoked #LOGOUT"}}]})", "Token revoked #LOGOUT",
         1},
        {R"({"errors":[{"message":"x","extensions":{"message":"AUTH --- Expired","reason":"#logout"}}]})", "Expired", 1},
    };
    for (const auto &c : cases) {
        auth->logouts = 0;
        server.setHandler([&](const FakeHttpServer::Request &) { return FakeHttpServer::json(c.answer); });
        auto result = test::runSync(mutate$AcquireRtcAuth(client(), Options$Mutation$AcquireRtcAuth()));
        EXPECT_FALSE(result.data.has_value());
        ASSERT_TRUE(result.exception.has_value());
        EXPECT_FALSE(result.exception->linkException.has_value());
        try {
            dataOrThrow(std::move(result));
            ADD_FAILURE() << "no failure for " << c.answer;
        } catch (const GraphQLException &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        }
        test::drainEvents();
        EXPECT_EQ(auth->logouts, c.logouts) << c.answer;
    }

    server.setHandler([](const FakeHttpServer::Request &) { return FakeHttpServer::json(R"({"data":null,"errors":[]})"); });
    auto empty = test::runSync(mutate$AcquireRtcAuth(client(), Options$Mutation$AcquireRtcAuth()));
    EXPECT_FALSE(empty.data.has_value());
    EXPECT_FALSE(empty.exception.has_value());
    EXPECT_FALSE(dataOrThrow(std::move(empty)).has_value());
}

TEST_F(GraphQLClientTest, WrongShapedDataFailsWithParseFailureInsideDataOrThrow)
{
    server.setHandler(
        [](const FakeHttpServer::Request &) { return FakeHttpServer::json(R"({"data":{"acquireRtcAuth":{"password":"p"}}})"); });
    auto result = test::runSync(mutate$AcquireRtcAuth(client(), Options$Mutation$AcquireRtcAuth()));
    EXPECT_TRUE(result.data.has_value());
    EXPECT_FALSE(result.exception.has_value());
    EXPECT_THROW(dataOrThrow(std::move(result)), TypeFailure);
}

// ---- fetch policies and the cache ------------------------------------------------------------

TEST_F(GraphQLClientTest, FetchPoliciesDecideWhichCallsReachTheServer)
{
    server.setHandler([](const FakeHttpServer::Request &request) {
        if (request.body.contains("ResolveRtcUrls"))
            return FakeHttpServer::json(R"({"data":{"resolveRtcUrls":{"stunUrls":["stun:a"],"turnUrls":[]}}})");
        if (request.body.contains("AllDevicesQuery"))
            return FakeHttpServer::json(R"({"data":{"allDevices":[]}})");
        if (request.body.contains("SyncEventsQuery"))
            return FakeHttpServer::json(R"({"data":{"syncEvents":[]}})");
        return FakeHttpServer::json(R"({"data":{"publicBlobDownloadUrl":{"url":"https://blob/x"}}})");
    });
    auto session = client(fixedToken(QStringLiteral("Bearer t")));
    auto first = test::runSync(query$ResolveRtcUrls(session));
    auto second = test::runSync(query$ResolveRtcUrls(session));
    EXPECT_EQ(requestsFor("ResolveRtcUrls"), 1);
    EXPECT_EQ(dataOrThrow(std::move(first)), dataOrThrow(std::move(second)));

    // A fresh client has a fresh cache.
    test::runSync(query$ResolveRtcUrls(client(fixedToken(QStringLiteral("Bearer t")))));
    EXPECT_EQ(requestsFor("ResolveRtcUrls"), 2);

    test::runSync(query$SyncEventsQuery(session));
    test::runSync(query$SyncEventsQuery(session));
    EXPECT_EQ(requestsFor("SyncEventsQuery"), 2);

    const auto blob = [] {
        return Options$Mutation$PublicBlobDownloadUrlMutation(Variables$Mutation$PublicBlobDownloadUrlMutation(QStringLiteral("b1")));
    };
    test::runSync(mutate$PublicBlobDownloadUrlMutation(session, blob()));
    test::runSync(mutate$PublicBlobDownloadUrlMutation(session, blob()));
    EXPECT_EQ(requestsFor("PublicBlobDownloadUrlMutation"), 2);

    // Sign-in lists the devices before and after registering this one, through a copy of its
    // client that shares the cache: both lists must come from the server.
    auto signIn = client();
    test::runSync(query$AllDevicesQuery(signIn));
    test::runSync(query$AllDevicesQuery(signIn->withBearerToken(QStringLiteral("new"))));
    EXPECT_EQ(requestsFor("AllDevicesQuery"), 2);
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer new");
}

// An answer from the network carries the server's time as its Date header names it; an answer
// with none that reads, and one from the cache, carry none.
TEST_F(GraphQLClientTest, AnAnswerCarriesTheServersTimeFromItsDateHeader)
{
    struct Case {
        const char *name;
        QByteArray date; // empty: no Date header
        QDateTime answeredAt;
    };
    const Case cases[] = {
        {"an HTTP date", "Fri, 18 Dec 2026 03:24:07 GMT", QDateTime(QDate(2026, 12, 18), QTime(3, 24, 7), Qt::UTC)},
        {"none", "", QDateTime()},
        {"not a date", "yesterday", QDateTime()},
        {"another zone", "Fri, 18 Dec 2026 03:24:07 +0100", QDateTime()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&c](const FakeHttpServer::Request &) {
            FakeHttpServer::Response response = FakeHttpServer::json(R"({"data":{"resolveRtcUrls":{"stunUrls":[],"turnUrls":[]}}})");
            if (!c.date.isEmpty())
                response.headers.append({QByteArray("Date"), c.date});
            return response;
        });
        auto session = client(fixedToken(QStringLiteral("Bearer t")));
        const auto answered = test::runSync(query$ResolveRtcUrls(session));
        EXPECT_FALSE(answered.hasException());
        EXPECT_EQ(answered.answeredAt.value_or(QDateTime()), c.answeredAt);
        if (c.answeredAt.isValid())
            EXPECT_EQ(answered.answeredAt->timeSpec(), Qt::UTC);
        const auto cached = test::runSync(query$ResolveRtcUrls(session));
        EXPECT_FALSE(cached.answeredAt.has_value()) << "an answer from the cache has no time of the server";
    }
}

TEST_F(GraphQLClientTest, BearerCopySharesTheCacheOfItsClient)
{
    server.setHandler([](const FakeHttpServer::Request &) {
        return FakeHttpServer::json(R"({"data":{"resolveRtcUrls":{"stunUrls":[],"turnUrls":[]}}})");
    });
    auto original = client();
    test::runSync(query$ResolveRtcUrls(original));
    auto copy = original->withBearerToken(QStringLiteral("abc"));
    test::runSync(query$ResolveRtcUrls(copy));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(copy->cachedResultCount(), 1u);
}

// ---- tokens ------------------------------------------------------------------------------------

TEST_F(GraphQLClientTest, ConcurrentRequestsWithExpiredTokenShareOneRefresh)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto store = std::make_shared<MemoryTokenStore>();
    store->access = tokenExpiringAt(now - 10, QStringLiteral("old"));
    store->refresh = tokenExpiringAt(now + 3600, QStringLiteral("refresh"));
    const QString fresh = tokenExpiringAt(now + 3600, QStringLiteral("fresh"));
    server.setHandler([&](const FakeHttpServer::Request &request) {
        if (request.body.contains("RefreshTokensMutation")) {
            Json answer = Json::parse(R"({"data":{"refreshTokens":{}}})");
            answer["data"]["refreshTokens"]["accessToken"] = fresh.toStdString();
            answer["data"]["refreshTokens"]["refreshToken"] = "next-refresh";
            return FakeHttpServer::json(QByteArray::fromStdString(answer.dump()));
        }
        return FakeHttpServer::json(kRtcAnswer);
    });
    const QUrl gateway = server.url();
    auto provider = std::make_shared<TokenProvider>(
        store, [store, gateway](QString access, QString refresh) { return refreshAccessToken(store, gateway, access, refresh); });
    auto session = createGraphQLClient(server.url(), QUrl(), [provider] { return provider->getToken(); });

    auto results = std::make_shared<std::vector<QueryResult<Mutation$AcquireRtcAuth>>>();
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.push_back(collectRtc(session, results));
    ASSERT_TRUE(test::processEventsUntil([&] { return results->size() == 10; }));

    EXPECT_EQ(requestsFor("RefreshTokensMutation"), 1);
    EXPECT_EQ(requestsFor("AcquireRtcAuth"), 10);
    EXPECT_EQ(store->updates, 1);
    EXPECT_EQ(store->access, fresh);
    EXPECT_EQ(store->refresh, QStringLiteral("next-refresh"));
    const auto &refresh = *std::find_if(server.requests().begin(), server.requests().end(),
                                        [](const auto &r) { return r.body.contains("RefreshTokensMutation"); });
    EXPECT_FALSE(refresh.hasHeader("authorization"));
    for (const auto &request : server.requests()) {
        if (request.body.contains("AcquireRtcAuth")) {
            EXPECT_EQ(request.header("authorization"), (QStringLiteral("Bearer ") + fresh).toUtf8());
        }
    }
    for (auto &result : *results)
        EXPECT_TRUE(dataOrThrow(std::move(result)).has_value());
}

TEST_F(GraphQLClientTest, FailedSharedRefreshFailsEveryWaitingRequestOnce)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto store = std::make_shared<MemoryTokenStore>();
    store->access = tokenExpiringAt(now + 60);
    store->refresh = tokenExpiringAt(now + 3600);
    server.setHandler([](const FakeHttpServer::Request &request) {
        if (request.body.contains("RefreshTokensMutation"))
            return FakeHttpServer::json(R"({"errors":[{"message":"x","extensions":{"message":"AUTH --- Refresh refused"}}]})");
        return FakeHttpServer::json(kRtcAnswer);
    });
    const QUrl gateway = server.url();
    auto provider =
        std::make_shared<TokenProvider>(store, [store, gateway](QString a, QString r) { return refreshAccessToken(store, gateway, a, r); });
    auto session = client([provider] { return provider->getToken(); });
    auto results = std::make_shared<std::vector<QueryResult<Mutation$AcquireRtcAuth>>>();
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.push_back(collectRtc(session, results));
    ASSERT_TRUE(test::processEventsUntil([&] { return results->size() == 5; }));
    EXPECT_EQ(requestsFor("RefreshTokensMutation"), 1);
    EXPECT_EQ(requestsFor("AcquireRtcAuth"), 0);
    for (auto &result : *results)
        EXPECT_THROW(dataOrThrow(std::move(result)), NetworkException);
    EXPECT_EQ(store->updates, 0);
}

TEST_F(GraphQLClientTest, TokenProblemsFailTheRequestAsLinkFailureWithTheirText)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *name;
        std::optional<QString> access;
        std::optional<QString> refresh;
        QString expected;
    };
    const Case cases[] = {
        {"no tokens", std::nullopt, std::nullopt, QStringLiteral("No token available from prefs!")},
        {"no refresh token", tokenExpiringAt(now + 3600), std::nullopt, QStringLiteral("No token available from prefs!")},
        {"both expired", tokenExpiringAt(now - 1), tokenExpiringAt(now + 119), QStringLiteral("#logout")},
    };
    server.setHandler([](const FakeHttpServer::Request &) { return FakeHttpServer::json(kRtcAnswer); });
    for (const auto &c : cases) {
        auto store = std::make_shared<MemoryTokenStore>();
        store->access = c.access;
        store->refresh = c.refresh;
        int refreshes = 0;
        auto provider = std::make_shared<TokenProvider>(store, [&refreshes](QString, QString) -> QCoro::Task<QString> {
            ++refreshes;
            co_return QString();
        });
        auto result =
            test::runSync(mutate$AcquireRtcAuth(client([provider] { return provider->getToken(); }), Options$Mutation$AcquireRtcAuth()));
        EXPECT_EQ(linkFailureText(result), c.expected) << c.name;
        try {
            dataOrThrow(std::move(result));
            ADD_FAILURE() << c.name;
        } catch (const NetworkException &e) {
            EXPECT_EQ(e.message(), c.expected) << c.name;
        }
        EXPECT_EQ(refreshes, 0) << c.name;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GraphQLClientTest, ValidAccessTokenIsUsedWithoutRefresh)
{
    ManualClock clock(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
    auto store = std::make_shared<MemoryTokenStore>();
    store->access = tokenExpiringAt(1'800'000'121);
    store->refresh = tokenExpiringAt(1'800'003'600);
    int refreshes = 0;
    auto provider = std::make_shared<TokenProvider>(
        store,
        [&refreshes](QString, QString) -> QCoro::Task<QString> {
            ++refreshes;
            co_return QStringLiteral("renewed");
        },
        &clock);
    EXPECT_EQ(test::runSync(provider->getToken()), QStringLiteral("Bearer ") + *store->access);
    EXPECT_EQ(refreshes, 0);
    clock.advance(2s); // now 119 s before expiry
    EXPECT_EQ(test::runSync(provider->getToken()), QStringLiteral("Bearer renewed"));
    EXPECT_EQ(refreshes, 1);
}

// ---- addresses and secrets -------------------------------------------------------------------

TEST(ServerAddress, OnlyTlsOrLoopbackInClearIsAllowed)
{
    struct Case {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.example.com/graphql", true},
        {"wss://api.example.com/ws", true},
        {"http://127.0.0.1:4000/graphql", true},
        {"http://127.8.9.10/graphql", true},
        {"ws://localhost:4000/realtime", true},
        {"http://LOCALHOST/graphql", true},
        {"http://[::1]:4000/graphql", true},
        {"http://api.example.com/graphql", false},
        {"ws://10.0.0.2/ws", false},
        {"http://127.0.0.1.example.com/graphql", false},
        {"http://localhost.example.com/graphql", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isAllowedServerAddress(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
    EXPECT_THROW(createUnauthenticatedClient(QUrl(QStringLiteral("http://api.example.com/graphql"))), TextException);
    EXPECT_THROW(createGraphQLClient(QUrl(QStringLiteral("https://api.example.com/graphql")),
                                     QUrl(QStringLiteral("ws://api.example.com/ws")), fixedToken(QString())),
                 TextException);
}

TEST_F(GraphQLClientTest, NoTokenOrPasswordReachesTheLog)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString access = tokenExpiringAt(now - 5, QStringLiteral("accesssecret"));
    const QString refresh = tokenExpiringAt(now + 3600, QStringLiteral("refreshsecret"));
    auto store = std::make_shared<MemoryTokenStore>();
    store->access = access;
    store->refresh = refresh;
    server.setHandler([](const FakeHttpServer::Request &request) {
        if (request.body.contains("RefreshTokensMutation"))
            return FakeHttpServer::json(R"({"errors":[{"message":"x","extensions":{"message":"AUTH --- Refresh refused"}}]})");
        return FakeHttpServer::json("{}", 500);
    });
    const QUrl gateway = server.url();
    auto provider =
        std::make_shared<TokenProvider>(store, [store, gateway](QString a, QString r) { return refreshAccessToken(store, gateway, a, r); });

    test::LogCapture logs;
    auto refreshed =
        test::runSync(mutate$AcquireRtcAuth(client([provider] { return provider->getToken(); }), Options$Mutation$AcquireRtcAuth()));
    EXPECT_THROW(dataOrThrow(std::move(refreshed)), NetworkException);
    auto login = test::runSync(mutate$LoginMutation(client(), Options$Mutation$LoginMutation(Variables$Mutation$LoginMutation(
                                                                  QStringLiteral("a@b.c"), QStringLiteral("hunter2secret")))));
    EXPECT_THROW(dataOrThrow(std::move(login)), NetworkException);

    EXPECT_FALSE(logs.events().isEmpty());
    for (const char *secret : {"accesssecret", "refreshsecret", "hunter2secret", "Bearer"})
        EXPECT_FALSE(logs.contains(QString::fromUtf8(secret))) << secret;
}
