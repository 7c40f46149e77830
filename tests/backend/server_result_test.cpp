/*
 * Checks how a GraphQL query result turns into data, an exception or a sign-out, how exceptions
 * become text for the user, and how the expiry of a JWT is judged. The DataOrThrowTest fixture
 * puts a recording sign-out handler into the process-wide ServiceRegistry and takes it out again,
 * so its tests can count sign-outs. A sign-out started by dataOrThrow is a coroutine that may
 * still be running when the exception reaches the caller, so tests drain the event queue before
 * they read the counter. Token tests judge expiry against a ManualClock, which makes the margin
 * exact and spares them real waiting.
 */
#include "backend/async/clock.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/recording_sign_out_handler.h"
#include "support/test_tokens.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QStringList>

using namespace tolvic;
using nlohmann::ordered_json;

namespace {

// The default 0 lets a test tell a payload it filled, such as 7, from an untouched one.
struct Payload {
    int value = 0;
};

using test::RecordingSignOutHandler;

// GoogleTest builds a new fixture object for each test, so the recorder is new each time, while
// the registry outlives the tests and has to be cleared by hand.
class DataOrThrowTest : public ::testing::Test {
protected:
    // The explicit template argument files the recorder under the interface type, the same key
    // that TearDown removes.
    void SetUp() override { ServiceRegistry::instance().put<SignOutHandler>(auth); }
    void TearDown() override { ServiceRegistry::instance().remove<SignOutHandler>(); }

    // Builds a failure without a link exception and with one server error, which sends dataOrThrow
    // down its server-error path. The message parameter is the error's own text, used when the
    // extensions carry no message.
    static QueryResult<Payload> serverError(ordered_json extensions, QString message = QStringLiteral("top level"))
    {
        QueryResult<Payload> result;
        result.exception = OperationException{std::nullopt, {GraphQLError{message, std::move(extensions)}}};
        return result;
    }

    // Runs dataOrThrow and answers the GraphQLException's message ("" when none was thrown).
    static QString graphQlMessage(QueryResult<Payload> result)
    {
        try {
            dataOrThrow(std::move(result));
        } catch (const GraphQLException &e) {
            return e.message();
        }
        // Reached when dataOrThrow returned normally. An exception of an unrelated type is not
        // caught above and makes the running test fail.
        return {};
    }

    // Shared with the registry, so the test reads the counter on the very object that is asked to
    // sign out.
    std::shared_ptr<RecordingSignOutHandler> auth = std::make_shared<RecordingSignOutHandler>();
};

TEST_F(DataOrThrowTest, DataWinsOverServerErrors)
{
    // The error carries the sign-out marker, so looking at errors before data would show up twice:
    // as a throw and as a counted sign-out.
    auto result = serverError({{"message", "#logout boom"}});
    result.data = ordered_json{{"x", 1}};
    result.parsedData = Payload{7};
    const auto data = dataOrThrow(result);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->value, 7);
    // Without draining, a count of zero could also mean that a sign-out was queued and had not run
    // yet.
    test::drainEvents();
    EXPECT_EQ(auth->logouts, 0);
}

TEST_F(DataOrThrowTest, NoFailureAndNoDataAnswersNone)
{
    EXPECT_FALSE(dataOrThrow(QueryResult<Payload>{}).has_value());
    QueryResult<Payload> emptyFailure;
    // A failure object that holds neither a link exception nor server errors counts as no failure,
    // so the answer is empty and nothing is thrown.
    emptyFailure.exception = OperationException{};
    EXPECT_FALSE(dataOrThrow(emptyFailure).has_value());
}

TEST_F(DataOrThrowTest, ServerErrorCases)
{
    struct Case {
        const char *name;
        ordered_json extensions;
        QString expectedMessage;
        bool expectLogout;
    };
    // The text up to the first "---" is dropped and the rest trimmed: "CODE --- Something failed
    // " becomes "Something failed". The marker is matched without regard to case, in the message
    // as well as in the reason, and it stays in the text that is thrown.
    const std::vector<Case> cases{
        {"plain", {{"message", "CODE --- Something failed  "}}, QStringLiteral("Something failed"), false},
        {"marker in capitals, no prefix", {{"message", "  Session ended #LOGOUT  "}}, QStringLiteral("Session ended #LOGOUT"), true},
        {"marker in reason only", {{"message", "E1 --- fine"}, {"reason", "expired #Logout"}}, QStringLiteral("fine"), true},
        {"two separators keep the second", {{"message", "A --- B --- C"}}, QStringLiteral("B --- C"), false},
        {"null reason", {{"message", "x --- y"}, {"reason", nullptr}}, QStringLiteral("y"), false},
        {"no extensions message falls back to the error's message", ordered_json::object(), QStringLiteral("top level"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder serves the whole loop. Without the reset the third row would read 2, its
        // own sign-out plus that of the second row.
        auth->logouts = 0;
        EXPECT_EQ(graphQlMessage(serverError(c.extensions)), c.expectedMessage);
        test::drainEvents();
        EXPECT_EQ(auth->logouts, c.expectLogout ? 1 : 0);
    }
}

TEST_F(DataOrThrowTest, OnlyTheFirstServerErrorCounts)
{
    QueryResult<Payload> result;
    // The marker sits in the second error, so reading past the first one would show as a sign-out.
    result.exception = OperationException{std::nullopt,
                                          {GraphQLError{QStringLiteral("a"), ordered_json{{"message", "first"}}},
                                           GraphQLError{QStringLiteral("b"), ordered_json{{"message", "#logout second"}}}}};
    EXPECT_EQ(graphQlMessage(result), QStringLiteral("first"));
    test::drainEvents();
    EXPECT_EQ(auth->logouts, 0);
}

// A sign-out that takes a while and records into its own members when it finishes.
class SlowSignOutHandler : public SignOutHandler {
public:
    explicit SlowSignOutHandler(ManualClock &clock)
        : m_clock(clock)
    {
    }
    QStringList steps;
    QCoro::Task<> logout() override
    {
        // QCoro tasks start at once: the code before the first co_await runs within the caller's
        // own call, so this step is recorded before dataOrThrow throws.
        steps.append(QStringLiteral("started"));
        // Stays suspended until the test moves the clock forward by 50 ms.
        co_await m_clock.sleep(std::chrono::milliseconds(50));
        // Uses a member after the suspension, so the handler must still exist here although its
        // owners may have let go of it.
        steps.append(QStringLiteral("finished"));
    }

private:
    // Not owned. The clock has to outlive a suspended logout; the test declares it before the
    // handler, so it is destroyed after it.
    ManualClock &m_clock;
};

TEST(DataOrThrowSignOut, TheSignOutTaskHoldsItsHandlerUntilItEnds)
{
    ManualClock clock;
    auto handler = std::make_shared<SlowSignOutHandler>(clock);
    ServiceRegistry::instance().put<SignOutHandler>(handler);
    QueryResult<Payload> result;
    result.exception = OperationException{std::nullopt, {GraphQLError{QStringLiteral("x"), ordered_json{{"message", "#logout"}}}}};
    EXPECT_THROW(dataOrThrow(result), GraphQLException);
    // One step exactly: the exception arrived while the sign-out was begun but not finished.
    EXPECT_EQ(handler->steps, QStringList{QStringLiteral("started")});

    // Sign-out unregisters the handler before its own task has finished.
    std::weak_ptr<SlowSignOutHandler> watch = handler;
    // Drops the registry's reference and then the test's own, which leaves the running task as the
    // one thing that can keep the handler alive.
    ServiceRegistry::instance().remove<SignOutHandler>();
    handler.reset();
    ASSERT_FALSE(watch.expired()) << "the running sign-out keeps its handler";
    // Ends the sleep; draining then lets the coroutine run to its end and give up its hold on the
    // handler.
    clock.advance(std::chrono::milliseconds(50));
    test::drainEvents();
    EXPECT_TRUE(watch.expired()) << "released once the sign-out ended";
}

TEST(DataOrThrowSignOut, WithoutAHandlerTheMarkerIsOnlyLogged)
{
    test::LogCapture log;
    // The registry is shared by the whole process, so the removal makes the case independent of
    // the tests that ran before it.
    ServiceRegistry::instance().remove<SignOutHandler>();
    QueryResult<Payload> result;
    result.exception =
        OperationException{std::nullopt, {GraphQLError{QStringLiteral("x"), ordered_json{{"message", "E --- gone #logout"}}}}};
    // The caller still gets the exception; a missing handler changes the sign-out alone.
    EXPECT_THROW(dataOrThrow(result), GraphQLException);
    EXPECT_TRUE(log.contains(QStringLiteral("no SignOutHandler is registered")));
}

TEST_F(DataOrThrowTest, LinkFailureBecomesNetworkException)
{
    test::LogCapture log;
    QueryResult<Payload> bare;
    // A link failure without a cause has no text of its own, so the exception gets the fixed text
    // checked below.
    bare.exception = OperationException{LinkException{}, {}};
    try {
        dataOrThrow(bare);
        FAIL() << "expected NetworkException";
    } catch (const NetworkException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Network Error!"));
        EXPECT_EQ(friendlyErrorMessage(e), QStringLiteral("No internet connection. Please check your connection and try again."));
    }
    // Counted here, before the second query fails into the same capture.
    EXPECT_EQ(log.at(LogLevel::error).size(), 1);
    EXPECT_EQ(log.at(LogLevel::error).front().message, QStringLiteral("Error during query"));

    QueryResult<Payload> withCause;
    // With a cause, the cause's text is taken over: message() gives it bare, while what() puts a
    // general sentence in front of it.
    withCause.exception =
        OperationException{LinkException{std::make_exception_ptr(TimeoutException(QStringLiteral("timed out after 5000 ms"))), {}, {}}, {}};
    try {
        dataOrThrow(withCause);
        FAIL() << "expected NetworkException";
    } catch (const NetworkException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("timed out after 5000 ms"));
        EXPECT_STREQ(e.what(), "Network error. Please try again later: timed out after 5000 ms");
    }
}

TEST(FriendlyErrorMessage, Table)
{
    const QString noInternet = QStringLiteral("No internet connection. Please check your connection and try again.");
    struct Case {
        const char *name;
        std::exception_ptr error;
        QString expected;
    };
    // The first four rows are recognised by their type, since texts such as "x" or "bad" say
    // nothing about a network. The std::runtime_error rows are recognised by phrases, without
    // regard to case: "Connection Refused (111)" matches. Texts that fit neither rule, such as
    // "disk full", come back unchanged.
    const std::vector<Case> cases{
        {"network", std::make_exception_ptr(NetworkException(QStringLiteral("x"))), noInternet},
        {"socket type", std::make_exception_ptr(SocketException(QStringLiteral("reset"))), noInternet},
        {"timeout type", std::make_exception_ptr(TimeoutException(QStringLiteral("slow"))), noInternet},
        {"http client type", std::make_exception_ptr(HttpClientException(QStringLiteral("bad"))), noInternet},
        {"host lookup phrase", std::make_exception_ptr(std::runtime_error("Failed host lookup: api")), noInternet},
        {"refused phrase", std::make_exception_ptr(std::runtime_error("Connection Refused (111)")), noInternet},
        {"closed phrase", std::make_exception_ptr(std::runtime_error("connection closed before full header")), noInternet},
        {"unreachable phrase", std::make_exception_ptr(std::runtime_error("Network is unreachable")), noInternet},
        {"graphql", std::make_exception_ptr(GraphQLException(QStringLiteral("Wrong password"))), QStringLiteral("Wrong password")},
        {"other", std::make_exception_ptr(std::runtime_error("disk full")), QStringLiteral("disk full")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(friendlyErrorMessage(c.error), c.expected);
    }
}

// Cuts at the first "---", with or without blanks around it, and trims the result, so later
// separators survive. QString treats null and empty text as equal, so the third row accepts
// either.
TEST(TrimBackendPrefix, Table)
{
    EXPECT_EQ(trimBackendPrefix(QStringLiteral("  no prefix ")), QStringLiteral("no prefix"));
    EXPECT_EQ(trimBackendPrefix(QStringLiteral("E42---  text ")), QStringLiteral("text"));
    EXPECT_EQ(trimBackendPrefix(QStringLiteral("---")), QString());
    EXPECT_EQ(trimBackendPrefix(QStringLiteral("a---b---c")), QStringLiteral("b---c"));
}

// Takes the payload as JSON text, which lets a row write a number such as 1e300 exactly as a
// server could send it.
QString jwt(const QByteArray &payloadJson)
{
    return test::jwtWithPayload(payloadJson);
}

TEST(IsTokenValid, ExpiryAgainstTheRefreshMargin)
{
    // The clock stands half a second past the whole second from which the row names count. An
    // expiry "120 s ahead" is therefore 119.5 s away and refused, 121 gives 120.5 s and passes,
    // and 120.6 gives 120.1 s and passes too, which it would not if the fraction were cut off.
    ManualClock clock(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC).addMSecs(500));
    struct Case {
        const char *name;
        QByteArray exp; // the JSON text of "exp"
        bool valid;
    };
    // The extreme rows guard the conversion from seconds to milliseconds. 9223372036854776 times
    // 1000 exceeds the largest signed 64-bit value by 193, so a plain multiplication would
    // overflow. Expected instead is that a far future counts as valid and a far past as expired.
    const std::vector<Case> cases{
        {"119 s ahead", "1800000119", false},
        {"120 s ahead", "1800000120", false},
        {"121 s ahead", "1800000121", true},
        {"in the past", "1799999995", false},
        {"fraction past the margin", "1800000120.6", true},
        {"largest signed 64-bit", "9223372036854775807", true},
        {"just past the milliseconds range", "9223372036854776", true},
        {"largest unsigned 64-bit", "18446744073709551615", true},
        {"huge floating point", "1e300", true},
        {"smallest signed 64-bit", "-9223372036854775808", false},
        {"huge negative floating point", "-1e300", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isTokenValid(jwt("{\"sub\":\"u1\",\"exp\":" + c.exp + "}"), clock), c.valid);
    }
}

TEST(IsTokenValid, MalformedTokensAreNotValid)
{
    ManualClock clock;
    test::LogCapture log;
    EXPECT_FALSE(isTokenValid(QStringLiteral("header.payload"), clock));
    EXPECT_TRUE(log.contains(QStringLiteral("Spliting token failed! Length: 2")));
    // These tokens fail at successive stages: base64, JSON that is not an object, JSON cut short,
    // then an expiry that is absent, null or text, and last an empty token. The answer is false
    // each time, without an exception.
    const QList<QString> bad{
        QStringLiteral("a.%%%not base64%%%.c"),
        QStringLiteral("a.") + QString::fromLatin1(QByteArray("[1,2]").toBase64()) + QStringLiteral(".c"),
        QStringLiteral("a.") + QString::fromLatin1(QByteArray("{\"exp\":").toBase64()) + QStringLiteral(".c"),
        jwt(R"({"sub":"no expiry"})"),
        jwt(R"({"exp":null})"),
        jwt(R"({"exp":"soon"})"),
        QString(),
    };
    for (const auto &token : bad) {
        SCOPED_TRACE(token.toStdString());
        EXPECT_FALSE(isTokenValid(token, clock));
    }
}

TEST(IsTokenValid, UrlSafeAlphabetAndMissingPaddingAreAccepted)
{
    // The clock is close to the epoch and the expiry far ahead, so the result hangs on decoding
    // and not on the margin.
    ManualClock clock(QDateTime::fromSecsSinceEpoch(1'000, Qt::UTC));
    // A payload whose base64 needs both URL-safe characters and padding.
    const QByteArray payload = "{\"exp\":999999999,\"n\":\"?>?>?\"}";
    const QString token = jwt(payload);
    // Checks the sample itself: without a URL-safe character and a length that lacks its padding,
    // the final expectation would prove nothing about them.
    ASSERT_TRUE(token.contains(QLatin1Char('-')) || token.contains(QLatin1Char('_')));
    ASSERT_NE(token.split(QLatin1Char('.')).at(1).size() % 4, 0);
    EXPECT_TRUE(isTokenValid(token, clock));
}

} // namespace
