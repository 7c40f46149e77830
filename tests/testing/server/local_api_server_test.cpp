/*
 * Checks a local API server end to end by sending it real HTTP requests and reading back its JSON.
 * Most tests share a fixture that starts and seeds a new server, then post generated GraphQL
 * documents through one blocking helper and inspect the answer, the request log or the server
 * state. Failures, drops and canned answers are armed by operation name before the call they
 * affect, so the order of statements inside a test matters. The last two tests work without the
 * fixture: one checks that destruction ends the server, the other points the control client at a
 * fake HTTP server to count its retries.
 */
#include "backend/graphql/generated/app_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "support/fake_http_server.h"
#include "support/local_api_server.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>

using tolvic::test::LocalApiServer;

namespace {

// Must stay equal to the password in seedData(), or the logins that expect success fail.
const QString kPassword = QStringLiteral("s3cret pass");

// The defaults describe a call that got nothing back. A GraphQL error can come with NoError,
// because it travels inside the body of a successful HTTP reply.
struct Answer {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QJsonObject body;
};

// One GraphQL request as the client sends it (its generated document), over plain HTTP.
Answer post(const QUrl &url, const tolvic::GraphQLDocument &document, const QJsonObject &variables)
{
    QJsonObject body;
    body.insert(QStringLiteral("operationName"), QJsonValue::Null);
    body.insert(QStringLiteral("variables"), variables);
    body.insert(QStringLiteral("query"), QString::fromUtf8(document.queryText));
    QNetworkRequest request(url);
    request.setRawHeader("Content-type", "application/json");
    request.setRawHeader("Accept", "*/*");
    QNetworkAccessManager network;
    QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Blocks until the reply finishes, so tests read top to bottom. The reply's signal arrives
    // through the event loop, so connecting before exec() cannot miss it, and the timer bounds the
    // wait at 10 seconds.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer;
    // A reply still running when the timer fires reports NoError itself, so it is turned into
    // TimeoutError here. If no headers arrived, status becomes 0, and a body that is not a JSON
    // object becomes an empty one.
    answer.error = reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

QJsonObject loginVariables(const QString &password)
{
    QJsonObject variables;
    variables.insert(QStringLiteral("email"), QStringLiteral("dana@local.test"));
    variables.insert(QStringLiteral("password"), password);
    return variables;
}

QJsonObject seedData()
{
    return QJsonDocument::fromJson(R"({
        "companies": [{"id": "local", "name": "Local"}],
        "users": [{"id": "dana", "email": "dana@local.test", "password": "s3cret pass",
                   "firstName": "Dana", "lastName": "Example", "country": "AT"}]
    })")
        .object();
}

class LocalApiServerTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running. googletest builds a new fixture for
    // each test, so armed failures and log entries do not carry over.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start()) << m_server.errorText().toStdString();
        m_server.seed(seedData());
    }

    LocalApiServer m_server;
};

} // namespace

TEST_F(LocalApiServerTest, SignsInSeededUserOverHttp)
{
    const Answer answer = post(m_server.graphqlUrl(), tolvic::document$Mutation$LoginMutation, loginVariables(kPassword));
    ASSERT_EQ(answer.error, QNetworkReply::NoError);
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.body.contains(QStringLiteral("errors")));
    const QJsonObject login = answer.body[QStringLiteral("data")][QStringLiteral("login")].toObject();
    // Two dots mean three parts, as in "a.b.c", the shape of a JWT.
    EXPECT_EQ(login[QStringLiteral("accessToken")].toString().count(u'.'), 2);
    EXPECT_EQ(login[QStringLiteral("refreshToken")].toString().count(u'.'), 2);
    const QJsonObject user = login[QStringLiteral("userData")].toObject();
    EXPECT_EQ(user[QStringLiteral("id")].toString(), QStringLiteral("dana"));
    EXPECT_EQ(user[QStringLiteral("firstName")].toString(), QStringLiteral("Dana"));
    EXPECT_EQ(user[QStringLiteral("country")].toString(), QStringLiteral("AT"));
    // The seed gives no phone. A missing key would read as undefined, for which isNull() is false,
    // so the server has to send an explicit null.
    EXPECT_TRUE(user[QStringLiteral("phone")].isNull());
}

TEST_F(LocalApiServerTest, WrongPasswordAnswersServerErrorAndLogKeepsNoSecret)
{
    const Answer answer = post(m_server.graphqlUrl(), tolvic::document$Mutation$LoginMutation, loginVariables(QStringLiteral("nope")));
    ASSERT_EQ(answer.error, QNetworkReply::NoError);
    const QJsonObject error = answer.body[QStringLiteral("errors")].toArray().first().toObject();
    EXPECT_EQ(error[QStringLiteral("extensions")][QStringLiteral("message")].toString(),
              QStringLiteral("User 002 --- Invalid email or password"));
    EXPECT_TRUE(answer.body[QStringLiteral("data")].isNull());

    const QJsonArray log = m_server.requestLog();
    // Exactly one entry also shows that the seeding in SetUp is not logged.
    ASSERT_EQ(log.size(), 1);
    const QJsonObject entry = log.first().toObject();
    EXPECT_EQ(entry[QStringLiteral("operationName")].toString(), QStringLiteral("LoginMutation"));
    EXPECT_EQ(entry[QStringLiteral("variables")][QStringLiteral("email")].toString(), QStringLiteral("dana@local.test"));
    // Searches the whole serialized log, so the rejected password would be found under any key. No
    // other logged value may contain "nope".
    EXPECT_FALSE(QJsonDocument(log).toJson().contains("nope"));
}

TEST_F(LocalApiServerTest, ArmedFailuresHitTheNextCallsThenResetEmptiesTheServer)
{
    m_server.failNext(QStringLiteral("LoginMutation"), 1, QStringLiteral("User 001 --- Gone"), QStringLiteral("#logout"));
    const Answer failed = post(m_server.graphqlUrl(), tolvic::document$Mutation$LoginMutation, loginVariables(kPassword));
    const QJsonObject extensions = failed.body[QStringLiteral("errors")][0][QStringLiteral("extensions")].toObject();
    EXPECT_EQ(extensions[QStringLiteral("message")].toString(), QStringLiteral("User 001 --- Gone"));
    EXPECT_EQ(extensions[QStringLiteral("reason")].toString(), QStringLiteral("#logout"));

    // Qt resends a request once when its connection closes before any answer, so one failed
    // call takes two dropped attempts.
    m_server.clearRequestLog();
    m_server.dropNext(QStringLiteral("LoginMutation"), 2);
    EXPECT_NE(post(m_server.graphqlUrl(), tolvic::document$Mutation$LoginMutation, loginVariables(kPassword)).error,
              QNetworkReply::NoError);
    const QJsonArray attempts = m_server.requestLog();
    // The log was cleared after the armed failure above, so the count covers just the two dropped
    // attempts.
    ASSERT_EQ(attempts.size(), 2);
    EXPECT_TRUE(attempts[1][QStringLiteral("dropped")].toBool());

    // The call before used up both drops, so this one is answered again.
    EXPECT_TRUE(post(m_server.graphqlUrl(), tolvic::document$Mutation$LoginMutation, loginVariables(kPassword))
                    .body.contains(QStringLiteral("data")));

    const QJsonObject versions =
        QJsonDocument::fromJson(R"({"versions": {"latestAvailableDesktop": "9.1.0", "latestSupportedDesktop": "8.0.0"}})").object();
    // The armed object is what the client finds under "data", so it is compared with that value
    // whole.
    m_server.respondNext(QStringLiteral("VersionsQuery"), 1, versions);
    EXPECT_EQ(post(m_server.graphqlUrl(), tolvic::document$Query$VersionsQuery, {}).body[QStringLiteral("data")].toObject(), versions);

    m_server.reset();
    EXPECT_TRUE(m_server.state()[QStringLiteral("users")].toArray().isEmpty());
    // This user lacks fields that seedData() supplies, such as id, and seed() reports the refusal
    // by throwing.
    EXPECT_THROW(m_server.seed(QJsonDocument::fromJson(R"({"users": [{"email": "x@y.test", "password": "p"}]})").object()),
                 std::runtime_error);
}

TEST(LocalApiServerProcess, StopsItsProcessWhenDestroyed)
{
    // Declared outside the block because the address is needed after the server object is gone.
    QUrl url;
    {
        LocalApiServer server;
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        url = server.graphqlUrl();
        // Proves that the port was being served, so the refusal below can be put down to the
        // destructor.
        EXPECT_EQ(post(url, tolvic::document$Query$VersionsQuery, {}).status, 200);
    }
    // A refused connection means nothing listens on the port any more; a timeout would not pass.
    // The process therefore has to be gone by the time the destructor returns.
    EXPECT_EQ(post(url, tolvic::document$Query$VersionsQuery, {}).error, QNetworkReply::ConnectionRefusedError);
}

// A control call whose connection drops before an answer (a server busy on a loaded machine) is
// tried again; an answer of the server, even an error, is not.
TEST(LocalApiServerControl, TriesAgainWhenTheConnectionDropsButNotOnAnAnswer)
{
    tolvic::test::FakeHttpServer fake;
    // Shared with the handler by reference: the test sets it before a call and each dropped
    // request lowers it by one.
    int drops = 0;
    fake.setHandler([&](const tolvic::test::FakeHttpServer::Request &request) {
        if (drops > 0) {
            --drops;
            tolvic::test::FakeHttpServer::Response dropped;
            dropped.closeConnection = true;
            return dropped;
        }
        // Reached only once no drops are left. Matching the end of the path leaves room for
        // whatever prefix the control client puts before the name.
        if (request.path.endsWith("/broken"))
            return tolvic::test::FakeHttpServer::json(R"({"error": "no such thing"})", 404);
        return tolvic::test::FakeHttpServer::json(R"({"blobs": [{"blobId": "b1"}]})");
    });
    LocalApiServer server;
    server.attach(fake.url().port());

    // More drops than Qt's own reconnection covers (two more tries on one connection).
    drops = 5;
    QJsonObject answer;
    EXPECT_NO_THROW(answer = server.control("GET", QStringLiteral("blobs")));
    EXPECT_EQ(answer.value(QStringLiteral("blobs")).toArray().first().toObject().value(QStringLiteral("blobId")).toString(),
              QStringLiteral("b1"));
    // Requests one to five take drops from 5 to 0, and the sixth finds 0 and gets the blobs.
    EXPECT_EQ(fake.requests().size(), 6u) << "five dropped, then the answer";

    drops = 1;
    // A POST is repeated after a drop just like a GET.
    EXPECT_NO_THROW(answer = server.control("POST", QStringLiteral("blobs"), QJsonObject{{"x", 1}}));
    EXPECT_EQ(answer.value(QStringLiteral("blobs")).toArray().size(), 1) << "a call the server never answered is made again";

    // Earlier calls already filled the list, so the check below compares growth: one more request
    // and no retry.
    const std::size_t before = fake.requests().size();
    // A plain try block is used because the message matters too: it has to combine the call's
    // name, the HTTP status and the "error" text from the body.
    try {
        server.control("GET", QStringLiteral("broken"));
        ADD_FAILURE() << "an error answer throws";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("control call broken failed (404): no such thing"), std::string::npos) << error.what();
    }
    EXPECT_EQ(fake.requests().size(), before + 1) << "an answer of the server is not asked for again";
}
