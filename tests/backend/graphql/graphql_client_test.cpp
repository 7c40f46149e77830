/*
 * Runs the GraphQL client against an HTTP server in the same process and checks both ends: the
 * requests the server recorded, and the QueryResult the caller gets, which dataOrThrow turns into
 * typed data or an exception. A test installs a handler on the server, sends a generated operation
 * through a client and then inspects both. The timing tests give the client a clock moved by hand;
 * PacedAnswer alternates between moving that clock and releasing answer bytes, and waits on the
 * clock's read counter so that client and server stay in step. The give-up rule is also driven
 * directly through TransferWatch, without a network. The sign-out handler sits in a process-wide
 * registry, so the fixture puts it in before each of its tests and takes it out afterwards.
 */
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
#include "backend/graphql/transfer_watch.h"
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
#include <QStringList>
#include <QtGlobal>

using namespace tolvic;
using namespace std::chrono_literals;
using Json = graphql::Json;
using test::FakeHttpServer;

namespace {

using test::RecordingSignOutHandler;

using test::fixedToken;
using test::MemoryTokenStore;
using test::tokenExpiringAt;

// Gives an empty string when there is no link failure, so comparing the text with an expected one
// also fails for a request that succeeded or that failed with GraphQL errors.
QString linkFailureText(const QueryResult<Mutation$AcquireRtcAuth> &result)
{
    if (!result.exception || !result.exception->linkException || !result.exception->linkException->originalException)
        return {};
    // An exception_ptr cannot be looked into directly; rethrowing it is the way to its text.
    // Something not derived from std::exception would pass through to the caller.
    try {
        std::rethrow_exception(result.exception->linkException->originalException);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// Matches as a catch clause does, so a class derived from E counts too: an answer given up for its
// pace satisfies both TimeoutException and SlowAnswerException. A result without a link failure
// gives false.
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

// A complete answer of 59 bytes. Tests lengthen it by appending spaces, which JSON allows after
// the value, so the longer body still parses to the same password and username.
const QByteArray kRtcAnswer = R"({"data":{"acquireRtcAuth":{"password":"p","username":"u"}}})";

// One AcquireRtcAuth request whose result lands in `out`.
QCoro::Task<> collectRtc(std::shared_ptr<GraphQLClient> client, std::shared_ptr<std::vector<QueryResult<Mutation$AcquireRtcAuth>>> out)
{
    // The vector is shared with the task, so a request that ends after the test has stopped
    // waiting still has somewhere to put its result.
    return test::collectInto(mutate$AcquireRtcAuth(std::move(client), Options$Mutation$AcquireRtcAuth()), std::move(out));
}

// A manual clock that counts the times it was read, so that a test knows when the client has
// taken in what arrived.
class CountingClock final : public Clock {
public:
    QDateTime nowUtc() const override { return manual.nowUtc(); }
    std::chrono::milliseconds monotonic() const override
    {
        // Counts readings of the monotonic time alone; nowUtc() leaves the counter as it is. Tests
        // wait for the count to rise, so a change in how often the client reads this time shifts
        // their thresholds of 2 and 3.
        ++reads;
        return manual.monotonic();
    }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override { return manual.sleep(duration); }
    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback) override
    {
        return manual.startTimer(interval, periodic, std::move(callback));
    }

    // Time, sleeps and timers all come from this one clock, so a single advance() moves them
    // together.
    ManualClock manual;
    // Mutable because monotonic() is const in the interface.
    mutable int reads = 0;
};

// GoogleTest builds a new fixture object for each test, so the recorded requests and the logout
// count start from nothing every time.
class GraphQLClientTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceRegistry::instance().put<SignOutHandler>(auth); }
    // The registry outlives the fixture; an entry left in it would hand this test's handler to
    // whatever runs next in the process.
    void TearDown() override { ServiceRegistry::instance().remove<SignOutHandler>(); }

    // Each call builds a new client with an empty cache, so a test about caching must keep the
    // client it got. Without a token source the requests carry no Authorization header.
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

    // Finds the operation by its name in the query text, since operationName is sent as null. It
    // is a substring search: a name that is the beginning of another operation's name would count
    // that one as well.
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
    // Compared byte for byte, so the order of the three keys and the absence of spaces are part of
    // the check. The query text goes through the JSON writer because its line breaks and quotes
    // have to be escaped.
    const QByteArray expected = QByteArray(R"({"operationName":null,"variables":{"deviceId":"d1"},"query":)")
                                + QByteArray::fromStdString(Json(document$Mutation$ReservePreKeyMutation.queryText).dump()) + "}";
    EXPECT_EQ(request.body, expected);

    // Done after the request checks because the result is moved away here.
    auto data = dataOrThrow(std::move(result));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->reservePreKey().identityKey(), QStringLiteral("ik"));
}

TEST_F(GraphQLClientTest, PinsVariablesOfRepresentativeOperations)
{
    // Null data suits every operation, as no typed object is read from it; the results are dropped
    // and just the recorded requests matter.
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
    // In the order of the four calls above. An operation without variables still sends an empty
    // object.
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
        // The parsed object keeps the order of the keys as they were sent: `message` stands before
        // `conversationId`, which a sorted object would swap. The string comparison therefore pins
        // the order as well as the values.
        EXPECT_EQ(body["variables"].dump(), expectedVariables[i]) << i;
        EXPECT_FALSE(server.requests()[i].hasHeader("authorization")) << i;
    }
    // The login query declares $organizationId, while the variables pinned above hold just email
    // and password: an optional variable that was not set is left out, not sent as null.
    EXPECT_TRUE(QByteArray::fromStdString(Json::parse(server.requests()[1].body.toStdString())["query"].get<std::string>())
                    .contains("$organizationId: String"));
}

// ---- time-outs, redirects and other link failures ---------------------------------------------

// A request the server takes and never answers is given up once the idle time has passed, and
// the time the floor needs to carry the request (a few hundred bytes here).
TEST_F(GraphQLClientTest, RequestWithoutAnyAnswerFailsWithTimeOut)
{
    for (const auto timeout : {GraphQLClient::kAuthenticatedTimeout, GraphQLClient::kUnauthenticatedTimeout}) {
        CountingClock clock;
        server.setHandler([](const FakeHttpServer::Request &) {
            FakeHttpServer::Response response;
            response.noAnswer = true;
            return response;
        });
        auto results = std::make_shared<std::vector<QueryResult<Mutation$AcquireRtcAuth>>>();
        // The server's list grows over both rounds, so the new request is recognised by the count
        // rising by one.
        const std::size_t before = server.requests().size();
        auto task = collectRtc(client(fixedToken(QStringLiteral("Bearer t")), timeout, &clock), results);
        // The server has the request, and the client saw it handed over (reading its clock then).
        ASSERT_TRUE(test::processEventsUntil([&] { return server.requests().size() == before + 1 && clock.reads >= 2; }));
        // The extra time for the request at 1024 bytes a second, in whole milliseconds: a body of
        // 300 bytes gives 300 * 1000 / 1024 = 292 ms.
        const auto carry = std::chrono::milliseconds(server.requests().back().body.size() * 1000 / GraphQLClient::kMinAnswerRate);
        EXPECT_LT(carry, 1s);
        // One millisecond short of the idle time nothing may have failed, however small the
        // request is.
        clock.manual.advance(timeout - 1ms);
        test::drainEvents();
        EXPECT_TRUE(results->empty()) << timeout.count();
        // Passes the end of the wait by 249 ms. With the 5 s limit and a 300-byte body the clock
        // stands at 4999 + 292 + 250 = 5541 ms, and the request is due at 5292 ms.
        clock.manual.advance(carry + 250ms);
        ASSERT_TRUE(test::processEventsUntil([&] { return !results->empty(); }));
        EXPECT_TRUE(linkFailureIs<TimeoutException>(results->front())) << linkFailureText(results->front()).toStdString();
        EXPECT_TRUE(linkFailureText(results->front()).startsWith(QStringLiteral("The server sent nothing for ")))
            << linkFailureText(results->front()).toStdString();
        // The same failure as the user meets it: dataOrThrow turns the time-out into a
        // NetworkException, whose friendly text speaks of the connection and not of the server.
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
// bytes a second (none: it stops coming), with a pause where asked, until it is whole or the
// request ends; or a request the server takes and never answers.
class PacedAnswer {
public:
    PacedAnswer(FakeHttpServer &server, CountingClock &clock)
        : m_server(server)
        , m_clock(clock)
    {
    }

    struct Pace {
        // Bytes a second of the manual clock. With 0, nothing follows the first bytes.
        double perSecond = 0;
        // From `stallAt` of the answer on, nothing comes for `stallFor`.
        std::chrono::milliseconds stallAt{-1};
        // The defaults of -1 ms and 0 ms describe an empty span, so no step falls into a stall.
        std::chrono::milliseconds stallFor{0};
        // The server takes the request and never answers.
        bool noAnswer = false;
    };

    // `result` stays empty when the request had not ended by the limit or did not reach the server
    // in time. `took` is time on the manual clock, counted once the first bytes were taken in, in
    // steps of 250 ms.
    struct Outcome {
        std::optional<QueryResult<Mutation$AcquireRtcAuth>> result;
        std::chrono::milliseconds took{0};
        QByteArray sent;
    };

    // `body` is answered, `first` bytes at once, then at `pace`, a part every 250 ms of the clock,
    // until `limit`.
    Outcome run(const std::shared_ptr<GraphQLClient> &client, const QByteArray &body, qsizetype first, Pace pace,
                std::chrono::milliseconds limit = 120s)
    {
        // Captures by value, because the handler stays installed on the server after run() has
        // returned and its arguments are gone.
        m_server.setHandler([body, first, pace](const FakeHttpServer::Request &) {
            FakeHttpServer::Response response = FakeHttpServer::json(body);
            // The server holds back the rest of the body until sendMore() releases it.
            response.sendFirst = first;
            response.noAnswer = pace.noAnswer;
            return response;
        });
        auto results = std::make_shared<std::vector<QueryResult<Mutation$AcquireRtcAuth>>>();
        const std::size_t before = m_server.requests().size();
        // Taken before the request starts, so that the readings it causes are counted from a known
        // point, also on a client and clock that served earlier requests.
        const int readsBefore = m_clock.reads;
        auto task = collectRtc(client, results);
        Outcome outcome;
        if (!test::processEventsUntil([&] { return m_server.requests().size() == before + 1 || !results->empty(); }))
            return outcome;
        // The client read the time when it sent the request, and when it took the answer's
        // headers and first bytes in.
        if (!pace.noAnswer)
            test::processEventsUntil([&] { return m_clock.reads >= readsBefore + 3 || !results->empty(); });
        // Lets work already queued finish before the clock first moves; otherwise the first step
        // could be charged to a request still being set up.
        test::drainEvents();
        qsizetype sent = first;
        // Carries fractions of a byte from step to step. At 1 B/s each step adds 0.25, so one byte
        // leaves on every fourth step; at 64 B/s it is 16 bytes a step.
        double owed = 0;
        // The limit is time on the manual clock, so even a long one costs little real time.
        // Reaching it leaves the loop without a result.
        while (results->empty() && outcome.took < limit) {
            // All of the answer is out: the client takes it in before its clock moves on.
            if (!pace.noAnswer && sent >= body.size()) {
                test::processEventsUntil([&] { return !results->empty(); });
                break;
            }
            m_clock.manual.advance(250ms);
            outcome.took += 250ms;
            test::drainEvents();
            // The advance may just have ended the request; releasing more bytes then would make
            // `sent` larger than what the client had received when it gave up.
            if (!results->empty() || pace.noAnswer)
                continue;
            // The step ending exactly at stallAt still sends, and the one ending at stallAt +
            // stallFor is still silent. A stall of 6 s at 20 s silences the steps ending at 20.25
            // s to 26 s, which are 24 steps.
            const bool stalled = outcome.took > pace.stallAt && outcome.took <= pace.stallAt + pace.stallFor;
            if (stalled)
                continue;
            owed += pace.perSecond / 4;
            const auto bytes = qsizetype(owed);
            if (bytes == 0)
                continue;
            owed -= double(bytes);
            // Read before the bytes are released. Taken afterwards, it could already include the
            // reading awaited below, and the wait would run on for nothing.
            const int read = m_clock.reads;
            // sendMore() tells how many bytes are still held, from which the amount sent so far
            // follows.
            const qsizetype held = m_server.sendMore(bytes);
            sent = body.size() - held;
            // The client takes the part in (reading the time), or ends, before the clock moves on.
            test::processEventsUntil([&] { return m_clock.reads > read || !results->empty(); });
        }
        if (!results->empty())
            outcome.result = std::move(results->front());
        // Meaningful when an answer was sent: with noAnswer, `sent` stays at `first` although
        // nothing went out.
        outcome.sent = body.left(sent);
        return outcome;
    }

private:
    FakeHttpServer &m_server;
    CountingClock &m_clock;
};

// A client with the application's limits (or a floor of `rate` bytes a second), on `clock`.
std::shared_ptr<GraphQLClient> pacedClient(const QUrl &url, CountingClock &clock, qsizetype rate = GraphQLClient::kMinAnswerRate)
{
    // The configuration holds the clock by address, so the clock must outlive the client; the
    // tests declare it first.
    GraphQLClient::Config config;
    config.gatewayUrl = url;
    config.tokenSource = fixedToken(QStringLiteral("Bearer t"));
    config.clock = &clock;
    config.minAnswerRate = rate;
    return std::make_shared<GraphQLClient>(std::move(config));
}

// The link-failure rule as the client applies it, on the cases of the table: a server that takes
// the request and never answers, answers dribbled at 1, 2 and 64 bytes a second, an answer that
// stops, steady links, a stall inside an answer. Each case runs on a fresh client and on one that
// first saw ten dribbled answers abandoned and then normal ones: it ends at the same time in both,
// for the rule keeps nothing from earlier requests. (Before, each abandonment halved the floor of
// the client's next requests: after ten, a dribble of a byte a second was never given up and a
// request the server never answered was waited for over two minutes.)
TEST_F(GraphQLClientTest, EachRequestIsJudgedAloneByItsPaceOverAWindowAndItsIdleTime)
{
    // The times in the table below are worked out from these three values; a change to one of them
    // fails here first and calls for new times.
    EXPECT_EQ(GraphQLClient::kMinAnswerRate, 1024);
    EXPECT_EQ(GraphQLClient::kPaceWindow, 10s);
    EXPECT_EQ(GraphQLClient::kAuthenticatedTimeout, 5s);
    using Pace = PacedAnswer::Pace;
    // `whole` tells whether the answer is expected to arrive complete; the received bytes and the
    // kind of failure are looked at only in the other cases.
    struct Case {
        const char *name;
        Pace pace;
        qsizetype answerBytes;
        bool whole;
        // When the request ends, counted from the answer's beginning (from the request without one).
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    };
    // A window wants 10 * 1024 = 10240 bytes. At 64 B/s ten seconds bring 640, plus the first 10.
    // At 4 KiB/s, 1 MiB takes 256 s. At 12 KiB/s, 400 KiB take about 33.5 s, 39.5 s with the 6 s
    // stall, during which a window still holds 4 s of bytes. With the 12 s stall, the window at
    // 29.25 s reaches back to 19.25 s and holds just 0.75 s of bytes, 9216, so the request ends
    // there.
    const Case cases[] = {
        // Given up after the idle time and the time the floor needs to carry the small request.
        {"the server takes the request and never answers", Pace{0, -1ms, 0ms, true}, 100, false, 5s, 6s},
        {"an answer dribbled at 1 B/s", Pace{1}, 1000, false, 10s, 10250ms},
        {"an answer dribbled at 2 B/s", Pace{2}, 1000, false, 10s, 10250ms},
        {"an answer dribbled at 64 B/s", Pace{64}, 10000, false, 10s, 10250ms},
        {"an answer that stops once it began", Pace{0}, 1000, false, 10s, 10250ms},
        {"a steady link of 4 KiB/s, 1 MiB", Pace{4096}, 1024 * 1024, true, 250s, 260s},
        {"12 KiB/s with a stall of 6 s inside", Pace{12 * 1024, 20s, 6s}, 400 * 1024, true, 39s, 41s},
        {"12 KiB/s with a stall of 12 s inside", Pace{12 * 1024, 20s, 12s}, 400 * 1024, false, 29s, 31s},
    };
    for (const bool afterHistory : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (afterHistory ? ", after a history" : ", on a fresh client"));
            CountingClock clock;
            PacedAnswer paced(server, clock);
            // One client for the history and the judged request; a new one here would leave
            // nothing to remember.
            const auto client = pacedClient(server.url(), clock);
            if (afterHistory) {
                // Ten requests abandoned in a row, each for its pace. The assertion makes sure the
                // history really consists of failures before the case is judged.
                for (int i = 0; i < 10; ++i) {
                    const auto dribbled = paced.run(client, kRtcAnswer + QByteArray(2000, ' '), 10, Pace{1});
                    ASSERT_TRUE(dribbled.result && dribbled.result->exception) << "dribbled answer " << i << " not abandoned";
                }
                for (int i = 0; i < 3; ++i) {
                    // The whole body goes at once, so the clock does not move and the pace plays
                    // no part.
                    auto normal = paced.run(client, kRtcAnswer, kRtcAnswer.size(), Pace{});
                    ASSERT_TRUE(normal.result.has_value());
                    ASSERT_FALSE(normal.result->exception.has_value()) << linkFailureText(*normal.result).toStdString();
                }
            }
            // The limit is raised from 120 s to 400 s because the 1 MiB case alone needs about 256
            // s of clock time.
            auto outcome = paced.run(client, kRtcAnswer + QByteArray(c.answerBytes, ' '), 10, c.pace, 400s);
            ASSERT_TRUE(outcome.result.has_value()) << "no end after " << outcome.took.count() << " ms";
            EXPECT_GE(outcome.took, c.atLeast);
            EXPECT_LE(outcome.took, c.atMost);
            if (c.whole) {
                auto data = dataOrThrow(std::move(*outcome.result));
                ASSERT_TRUE(data.has_value());
                EXPECT_EQ(data->acquireRtcAuth().password(), QStringLiteral("p"));
                continue;
            }
            const QueryResult<Mutation$AcquireRtcAuth> &result = *outcome.result;
            EXPECT_TRUE(linkFailureIs<TimeoutException>(result))
                << "a kind of time-out, to the user: " << linkFailureText(result).toStdString();
            ASSERT_TRUE(result.exception->linkException);
            // Whatever ended it, what had arrived of the answer comes with the failure.
            EXPECT_EQ(result.exception->linkException->receivedAnswer, c.pace.noAnswer ? QByteArray() : outcome.sent);
            // A request without any answer is a plain time-out. SlowAnswerException also passes
            // the TimeoutException check above, so the two kinds need this second check to be told
            // apart.
            if (c.pace.noAnswer) {
                EXPECT_FALSE(linkFailureIs<SlowAnswerException>(result));
                continue;
            }
            ASSERT_TRUE(linkFailureIs<SlowAnswerException>(result)) << linkFailureText(result).toStdString();
            // The numbers in the text are the floor rate and the window pinned at the beginning of
            // the test.
            EXPECT_EQ(linkFailureText(result), QStringLiteral("The server's answer came slower than 1024 bytes a second for 10 seconds"));
        }
    }
}

// Qt's own warnings while one is alive.
class QtWarnings {
public:
    // Qt has one message handler for the whole process, and the one it replaces is kept in a
    // static. Two objects alive at once would break this: the second would store record() as the
    // previous handler and the original would be lost.
    QtWarnings() { s_previous = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(s_previous); }
    static QStringList &seen()
    {
        // The list belongs to the class and not to the object, so it keeps its messages after an
        // object is gone; a test clears it before it begins.
        static QStringList messages;
        return messages;
    }

private:
    // Takes messages of every level and does not pass them on, so nothing from Qt is printed while
    // an object is alive.
    static void record(QtMsgType, const QMessageLogContext &, const QString &message) { seen().append(message); }
    static inline QtMessageHandler s_previous = nullptr;
};

// A request given up, for its pace or because no answer began, reads nothing from its reply once
// the reply was aborted. (Before, every abandoned request made Qt warn "QIODevice::read
// (QNetworkReplyHttpImpl): device not open".)
TEST_F(GraphQLClientTest, AnAbandonedRequestReadsNothingFromItsClosedReply)
{
    using Pace = PacedAnswer::Pace;
    QtWarnings warnings;
    QtWarnings::seen().clear();
    CountingClock clock;
    PacedAnswer paced(server, clock);
    const auto client = pacedClient(server.url(), clock);
    // The two ways to be given up: an answer of one byte a second, which fails its window, and no
    // answer at all, which runs out of idle time.
    for (const Pace pace : {Pace{1}, Pace{0, -1ms, 0ms, true}}) {
        const auto outcome = paced.run(client, kRtcAnswer + QByteArray(2000, ' '), 10, pace);
        ASSERT_TRUE(outcome.result && outcome.result->exception) << "not given up";
    }
    // Looks for this one message, so other output from Qt during the test does not matter.
    EXPECT_EQ(QtWarnings::seen().filter(QStringLiteral("device not open")), QStringList{});
}

// The rule itself, on one request at a time: what is handed over and what arrives, step by step,
// and when the request is given up. While bytes move (from the first handed over, and once the
// answer began), every window must bring the floor's share, whatever pauses lie between them;
// before anything moves, and between the hand-over and the answer, the idle time bounds the wait,
// after the hand-over grown by the time the floor needs to carry the request (the network's
// buffers may still hold most of it).
TEST(TransferWatchTest, GivesUpARequestOnlyWhenItsOwnTransferFails)
{
    using Verdict = TransferWatch::Verdict;
    using std::chrono::milliseconds;
    // The rows are filled in by position, so a new member belongs at the end, with a default, as
    // sendPause has it.
    struct Case {
        const char *name;
        qint64 requestBytes;
        qint64 burst;                            // handed over at once
        double sendPerSecond;                    // then, until the request is handed over
        std::optional<milliseconds> answerAfter; // after the hand-over; none: never
        double answerPerSecond;
        qint64 answerBytes;
        milliseconds stallAt{-1}; // of the answer, for stallFor
        milliseconds stallFor{0};
        std::chrono::milliseconds idle = 5s;
        Verdict verdict;           // going: the answer came whole
        milliseconds at{0};        // the verdict, from the request's start (to the 250 ms checks)
        milliseconds sendPause{0}; // after the burst, nothing is handed over for this long
    };
    // Times are rounded up to the next 250 ms check. Never answered: 2048 bytes need 2 s at the
    // floor, and 5 s idle make 7 s. For 300 KB, the 234464 bytes after the burst go in 157 steps
    // of 1500, 39.25 s; adding 5 s and 300000 / 1024 = 292.97 s gives 337.22 s, noticed at 337.25
    // s. A burst of 20000 bytes fills the window until 10 s and has left it at 10.25 s.
    const Case cases[] = {
        {"a small request never answered", 2048, 2048, 0, std::nullopt, 0, 0, -1ms, 0ms, 5s, Verdict::noAnswer, 7000ms},
        {"the same, unauthenticated", 2048, 2048, 0, std::nullopt, 0, 0, -1ms, 0ms, 30s, Verdict::noAnswer, 32000ms},
        {"300 KB handed over at 6 KB/s after 64 KB at once, never answered", 300'000, 65'536, 6000, std::nullopt, 0, 0, -1ms, 0ms, 5s,
         Verdict::noAnswer, 337250ms},
        {"the same, answered 60 s after the hand-over", 300'000, 65'536, 6000, 60s, 12'500, 2000, -1ms, 0ms, 5s, Verdict::going, 0ms},
        {"1 MB taken at once by the network's buffers, never answered", 1'000'000, 1'000'000, 0, std::nullopt, 0, 0, -1ms, 0ms, 5s,
         Verdict::noAnswer, 981750ms},
        {"nothing can be handed over (no connection)", 2048, 0, 0, std::nullopt, 0, 0, -1ms, 0ms, 5s, Verdict::sendingStalled, 5000ms},
        {"the hand-over stops after what went at once", 100'000, 20'000, 0, std::nullopt, 0, 0, -1ms, 0ms, 5s, Verdict::sendingTooSlow,
         10250ms},
        {"the hand-over waits 8 s behind other traffic, then goes at 6 KB/s", 200'000, 32'768, 6000, 2s, 12'500, 500, -1ms, 0ms, 5s,
         Verdict::going, 0ms, 8s},
        {"the hand-over goes at 500 B/s", 100'000, 0, 500, std::nullopt, 0, 0, -1ms, 0ms, 5s, Verdict::sendingTooSlow, 10000ms},
        {"an answer dribbled at 1 B/s", 500, 500, 0, 1s, 1, 1000, -1ms, 0ms, 5s, Verdict::answerTooSlow, 11000ms},
        {"an answer dribbled at 64 B/s", 500, 500, 0, 1s, 64, 10000, -1ms, 0ms, 5s, Verdict::answerTooSlow, 11000ms},
        {"an answer that stops once it began", 500, 500, 0, 1s, 0, 1000, -1ms, 0ms, 5s, Verdict::answerTooSlow, 11000ms},
        {"an answer at the floor for five minutes", 500, 500, 0, 1s, 1024, 300 * 1024, -1ms, 0ms, 5s, Verdict::going, 0ms},
        {"an answer at 12.5 KB/s with a stall of 9 s", 500, 500, 0, 1s, 12'500, 1'000'000, 30s, 9s, 5s, Verdict::going, 0ms},
        {"an answer at 12.5 KB/s with a stall of 10 s", 500, 500, 0, 1s, 12'500, 1'000'000, 30s, 10s, 5s, Verdict::answerTooSlow, 40250ms},
    };
    // With the 8 s pause, the window at 10.25 s has lost the burst but holds nine steps of 1500
    // bytes, 13500, above the 10240 wanted. In an answer at 12.5 KB/s, a 9 s stall leaves 1 s of
    // bytes in the window, 12500; with 10 s, the check at 40.25 s finds three steps of 3125, 9375,
    // and gives up.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TransferWatch::Limits limits;
        limits.idle = c.idle;
        // The watch starts at time 0 with the full size of the request, from which it works out
        // the time granted after the hand-over.
        TransferWatch watch(limits, c.requestBytes, 0ms);
        milliseconds now{0};
        double sent = double(c.burst);
        // Amounts are totals since the start, not increments; the same holds for received() below.
        watch.sent(c.burst, now);
        std::optional<milliseconds> handedOver;
        // A request taken whole at time 0 skips the sending phase, and its wait for an answer
        // counts from there.
        if (c.burst >= c.requestBytes)
            handedOver = now;
        std::optional<milliseconds> began;
        double received = 0;
        Verdict verdict = Verdict::going;
        // A bound for a watch that does not give up; the latest verdict in the table comes at
        // 981.75 s.
        while (now < 2000s) {
            now += 250ms;
            if (!handedOver) {
                if (now > c.sendPause)
                    sent = std::min(double(c.requestBytes), sent + c.sendPerSecond / 4);
                // Reported on each step, also when the total has not grown during the pause.
                watch.sent(qint64(sent), now);
                if (qint64(sent) >= c.requestBytes)
                    handedOver = now;
            } else if (c.answerAfter && now - *handedOver >= *c.answerAfter) {
                // The answer begins with a report of 0 bytes, as when only its headers have come.
                // From here the pace is judged and no longer the idle time.
                if (!began) {
                    began = now;
                    watch.received(0, now);
                }
                const milliseconds into = now - *began;
                // With the default stall of -1 ms and 0 ms the second condition holds on every
                // step, so bytes flow throughout.
                if (into <= c.stallAt || into > c.stallAt + c.stallFor)
                    received = std::min(double(c.answerBytes), received + c.answerPerSecond / 4);
                watch.received(qint64(received), now);
                // A complete answer leaves the loop before another check, so the verdict stays
                // `going`.
                if (qint64(received) >= c.answerBytes)
                    break;
            }
            verdict = watch.check(now);
            if (verdict != Verdict::going)
                break;
        }
        EXPECT_EQ(verdict, c.verdict) << watch.describe(verdict).toStdString();
        // A request that was not given up has no verdict time, and the table's 0 ms is not
        // compared.
        if (c.verdict != Verdict::going)
            EXPECT_EQ(now, c.at);
    }
}

// An answer longer than the client's limit is cut off there: the request fails with
// AnswerTooLargeException, which holds the bytes up to the limit; one of exactly the limit is read.
TEST_F(GraphQLClientTest, AnswerLongerThanTheLimitFailsHoldingItsBeginning)
{
    // Both factories must hand the constant on to their clients; the cases below use a far smaller
    // limit of their own.
    EXPECT_EQ(GraphQLClient::kMaxAnswerBytes, 16 * 1024 * 1024);
    EXPECT_EQ(createGraphQLClient(server.url(), QUrl(), fixedToken(QString()))->maxAnswerBytes(), GraphQLClient::kMaxAnswerBytes);
    EXPECT_EQ(createUnauthenticatedClient(server.url())->maxAnswerBytes(), GraphQLClient::kMaxAnswerBytes);

    // The limit is the length of a valid answer, so the boundary is met with 59 bytes.
    const qsizetype limit = kRtcAnswer.size();
    struct Case {
        const char *name;
        QByteArray body;
        int status;
        bool tooLarge;
    };
    // The two longer answers with status 200 would still be valid JSON, as spaces alone are added:
    // their length is the one reason they can fail. The last case has an error status as well, and
    // being cut off must win over it.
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
        // Rethrown here rather than through linkFailureIs because the exception's own bytes are
        // needed: for the error page, the first 59 of its 118.
        try {
            std::rethrow_exception(result.exception->linkException->originalException);
        } catch (const AnswerTooLargeException &e) {
            EXPECT_EQ(e.received(), c.body.left(limit));
        } catch (...) {
            ADD_FAILURE() << "not cut off: " << linkFailureText(result).toStdString();
        }
        // Comes last because it moves the result that the lines above still read.
        EXPECT_THROW(dataOrThrow(std::move(result)), NetworkException);
    }
}

// The server's replies here are not usable results, and each must end as a TransportException
// inside a link failure, with no data.
TEST_F(GraphQLClientTest, AnswersThatAreNotGraphQLResultsBecomeLinkFailures)
{
    struct Case {
        const char *name;
        FakeHttpServer::Response response;
    };
    // The body of the redirect is a valid answer, so taking it in spite of the status 302 would
    // show up as data.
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
            // Another path gets a valid answer too: had the client followed the redirect, the
            // request would succeed and the checks on the result would fail.
            if (request.path != "/graphql")
                return FakeHttpServer::json(kRtcAnswer);
            return c.response;
        });
        auto result = test::runSync(mutate$AcquireRtcAuth(client(), Options$Mutation$AcquireRtcAuth()));
        EXPECT_FALSE(result.data.has_value()) << c.name;
        ASSERT_TRUE(result.exception && result.exception->linkException) << c.name;
        EXPECT_TRUE(linkFailureIs<TransportException>(result)) << c.name;
        EXPECT_THROW(dataOrThrow(std::move(result)), NetworkException) << c.name;
        // Two requests on the server would mean that the redirect was followed, whatever came of
        // it.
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
    // Each case sends two requests with one counter, through the client and then through a copy,
    // so an answered case counts 1 and then 2.
    for (const auto &c : cases) {
        server.setHandler([&](const FakeHttpServer::Request &) { return c.response; });
        int reached = 0;
        std::shared_ptr<GraphQLClient> plain = client();
        // Set before the copy is made, as the copy takes the callback from the client at that
        // moment.
        plain->setServerAnswered([&] { ++reached; });
        test::runSync(mutate$AcquireRtcAuth(plain, Options$Mutation$AcquireRtcAuth()));
        EXPECT_EQ(reached, c.reached ? 1 : 0) << c.name;
        test::runSync(mutate$AcquireRtcAuth(plain->withBearerToken(QStringLiteral("t")), Options$Mutation$AcquireRtcAuth()));
        EXPECT_EQ(reached, c.reached ? 2 : 0) << c.name << ", through a bearer copy";
    }

    // Nothing listens at the address.
    GraphQLClient::Config config;
    {
        // The server takes a port and is gone at the end of the block, which leaves an address
        // with no listener behind it.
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

// GraphQL errors are a failure of their own kind, not a link failure, and they win over data in
// the same answer.
TEST_F(GraphQLClientTest, ServerErrorsDropDataAndLogoutMarkerStartsSignOut)
{
    struct Case {
        const char *answer;
        const char *message;
        int logouts;
    };
    // The text after " --- " becomes the message: "AUTH --- Denied" gives "Denied". The sign-out
    // marker counts in either case of letters, and in the message as well as in the reason; in the
    // message it stays part of the text.
    const Case cases[] = {
        {R"({"data":{"acquireRtcAuth":{"password":"p","username":"u"}},"errors":[{"message":"x","extensions":{"message":"AUTH --- Denied"}}]})",
         "Denied", 0},
        {R"({"errors":[{"message":"x","extensions":{"message":"UNAUTHENTICATED --- Token revoked #LOGOUT"}}]})", "Token revoked #LOGOUT",
         1},
        {R"({"errors":[{"message":"x","extensions":{"message":"AUTH --- Expired","reason":"#logout"}}]})", "Expired", 1},
    };
    for (const auto &c : cases) {
        // The handler is shared by all the cases of the fixture, so its count is reset for each.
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
        // Runs what is still queued before counting, so a sign-out started from the event loop is
        // seen, also in the case that expects none.
        test::drainEvents();
        EXPECT_EQ(auth->logouts, c.logouts) << c.answer;
    }

    // An empty error list is no failure. Together with null data it gives a result with neither
    // data nor exception, and dataOrThrow returns an empty optional instead of throwing.
    server.setHandler([](const FakeHttpServer::Request &) { return FakeHttpServer::json(R"({"data":null,"errors":[]})"); });
    auto empty = test::runSync(mutate$AcquireRtcAuth(client(), Options$Mutation$AcquireRtcAuth()));
    EXPECT_FALSE(empty.data.has_value());
    EXPECT_FALSE(empty.exception.has_value());
    EXPECT_FALSE(dataOrThrow(std::move(empty)).has_value());
}

// The answer lacks `username`. The client does not check the shape, so the result still holds
// data; the failure comes when dataOrThrow builds the typed object.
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
    // Picks the answer by the operation's name in the query text, as one handler serves the whole
    // test.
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
    // The second call is answered from the session's cache.
    EXPECT_EQ(requestsFor("ResolveRtcUrls"), 1);
    EXPECT_EQ(dataOrThrow(std::move(first)), dataOrThrow(std::move(second)));

    // A fresh client has a fresh cache.
    test::runSync(query$ResolveRtcUrls(client(fixedToken(QStringLiteral("Bearer t")))));
    // The count covers every client on this server: one request from the session and one from the
    // new client.
    EXPECT_EQ(requestsFor("ResolveRtcUrls"), 2);

    test::runSync(query$SyncEventsQuery(session));
    test::runSync(query$SyncEventsQuery(session));
    // The same session and the same query twice, yet both go out: sync events are not served from
    // the cache.
    EXPECT_EQ(requestsFor("SyncEventsQuery"), 2);

    // Builds new options for each call, so the two calls are separate and equal; both mutations
    // must reach the server.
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
    // A date in another zone is refused, not converted: the +0100 case expects no time at all.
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
        // A new client for each case: with a shared one the cache would answer from the second
        // case on and its Date header would not be read.
        auto session = client(fixedToken(QStringLiteral("Bearer t")));
        const auto answered = test::runSync(query$ResolveRtcUrls(session));
        EXPECT_FALSE(answered.hasException());
        // A missing time becomes an invalid QDateTime here, which equals the one in the table, so
        // one comparison serves both kinds of case.
        EXPECT_EQ(answered.answeredAt.value_or(QDateTime()), c.answeredAt);
        // QDateTime compares moments, so a local time of the same moment would pass the line
        // above; the time specification needs its own check.
        if (c.answeredAt.isValid())
            EXPECT_EQ(answered.answeredAt->timeSpec(), Qt::UTC);
        const auto cached = test::runSync(query$ResolveRtcUrls(session));
        EXPECT_FALSE(cached.answeredAt.has_value()) << "an answer from the cache has no time of the server";
    }
}

// The entry is found although the copy sends another token: the second query makes no request, and
// the copy counts the one result that the original stored.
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
    // Expired ten seconds ago by the real clock, which the provider uses here, while the refresh
    // token has an hour left: each request finds that it needs a new token.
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
    // All requests ask the same provider object; with one provider for each there would be nothing
    // through which to share the refresh.
    auto session = createGraphQLClient(server.url(), QUrl(), [provider] { return provider->getToken(); });

    auto results = std::make_shared<std::vector<QueryResult<Mutation$AcquireRtcAuth>>>();
    std::vector<QCoro::Task<>> tasks;
    // Started one after another without running the event loop in between, so the requests wait
    // for a token together.
    for (int i = 0; i < 10; ++i)
        tasks.push_back(collectRtc(session, results));
    ASSERT_TRUE(test::processEventsUntil([&] { return results->size() == 10; }));

    EXPECT_EQ(requestsFor("RefreshTokensMutation"), 1);
    EXPECT_EQ(requestsFor("AcquireRtcAuth"), 10);
    // One write to the store, which has to leave both the new access token and the new refresh
    // token in it.
    EXPECT_EQ(store->updates, 1);
    EXPECT_EQ(store->access, fresh);
    EXPECT_EQ(store->refresh, QStringLiteral("next-refresh"));
    const auto &refresh = *std::find_if(server.requests().begin(), server.requests().end(),
                                        [](const auto &r) { return r.body.contains("RefreshTokensMutation"); });
    // The refresh is sent without the expired token, while each waiting request carries the fresh
    // one.
    EXPECT_FALSE(refresh.hasHeader("authorization"));
    for (const auto &request : server.requests()) {
        if (request.body.contains("AcquireRtcAuth")) {
            EXPECT_EQ(request.header("authorization"), (QStringLiteral("Bearer ") + fresh).toUtf8());
        }
    }
    for (auto &result : *results)
        EXPECT_TRUE(dataOrThrow(std::move(result)).has_value());
}

// The failure is shared as the success is: one refresh is refused, none of the five requests
// repeats it, and none is sent without a token.
TEST_F(GraphQLClientTest, FailedSharedRefreshFailsEveryWaitingRequestOnce)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto store = std::make_shared<MemoryTokenStore>();
    // Sixty seconds of life are too few: the token counts as expired and a refresh starts.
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
    // A refused refresh leaves the stored tokens as they were.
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
    // A valid access token alone is not enough: without a refresh token the request fails. In the
    // last case the refresh token has 119 s left and already counts as expired.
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
        // A coroutine lambda keeps its captures in the lambda object, not in the running
        // coroutine; the provider has to stay alive until the token has been delivered.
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
    // No request went out in any of the cases: a token problem is found before anything is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GraphQLClientTest, ValidAccessTokenIsUsedWithoutRefresh)
{
    ManualClock clock(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
    auto store = std::make_shared<MemoryTokenStore>();
    // Has 121 s left on the manual clock and is used as it is; two seconds later, with 119 s left,
    // it is renewed. The limit therefore lies between the two.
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
    // The refresh function returns the bare token, and the provider puts "Bearer " before it.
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
    // The whole 127.x.x.x range counts as loopback, and host names compare without regard to case.
    // A host that merely begins with a loopback name, such as localhost.example.com, does not
    // pass, and neither does another scheme on a loopback address.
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
    // The first address is allowed here, so the exception can come only from the second: both are
    // checked when the client is made.
    EXPECT_THROW(createGraphQLClient(QUrl(QStringLiteral("https://api.example.com/graphql")),
                                     QUrl(QStringLiteral("ws://api.example.com/ws")), fixedToken(QString())),
                 TextException);
}

TEST_F(GraphQLClientTest, NoTokenOrPasswordReachesTheLog)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Expired, so the first request below tries a refresh, which handles both tokens; the refusal
    // then takes the failure path, where messages are logged.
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

    // Capturing starts before the first request, so the refresh and the login both fall within it.
    test::LogCapture logs;
    auto refreshed =
        test::runSync(mutate$AcquireRtcAuth(client([provider] { return provider->getToken(); }), Options$Mutation$AcquireRtcAuth()));
    EXPECT_THROW(dataOrThrow(std::move(refreshed)), NetworkException);
    auto login = test::runSync(mutate$LoginMutation(client(), Options$Mutation$LoginMutation(Variables$Mutation$LoginMutation(
                                                                  QStringLiteral("a@b.c"), QStringLiteral("hunter2secret")))));
    EXPECT_THROW(dataOrThrow(std::move(login)), NetworkException);

    // Something must have been logged; with an empty log the search below would pass without
    // proving anything.
    EXPECT_FALSE(logs.events().isEmpty());
    // "Bearer" is searched for as well, to notice a logged Authorization header whatever token it
    // holds.
    for (const char *secret : {"accesssecret", "refreshsecret", "hunter2secret", "Bearer"})
        EXPECT_FALSE(logs.contains(QString::fromUtf8(secret))) << secret;
}
