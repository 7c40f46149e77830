#include "backend/repository/sign_in_fixture.h"

#include "backend/async/task_scope.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/prefs.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

#include "support/collect_results.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDateTime>

namespace tolvic {
namespace {

using test::runSync;

// The outcome of one request of the signed-in client, as text.
QCoro::Task<QString> request(std::shared_ptr<GraphQLClient> client)
{
    QString outcome;
    try {
        QCoro::Task<QueryResult<Query$AllDevicesQuery>> sending = query$AllDevicesQuery(client);
        QueryResult<Query$AllDevicesQuery> result = co_await std::move(sending);
        dataOrThrow(std::move(result));
        outcome = QStringLiteral("ok");
    } catch (const NetworkException &error) {
        outcome = QStringLiteral("NetworkException: ") + error.message();
    } catch (const GraphQLException &error) {
        outcome = QStringLiteral("GraphQLException: ") + error.message();
    }
    co_return outcome;
}

class SignedInTokensTest : public test::SignInTest {
protected:
    // Signs ann in and stores a token pair of her device with the given lifetimes in seconds.
    void signInWithTokens(int accessLifetimeSec, int refreshLifetimeSec)
    {
        login(kAnn);
        // The full data sync of the sign-in ends with the device list; it must not take the
        // answers armed for the requests under test.
        EXPECT_TRUE(test::processEventsUntil(
            [] {
                for (const auto &entry : server->requestLog()) {
                    if (entry.toObject().value(QStringLiteral("operationName")).toString() == QLatin1String("AllParticipantsDevicesQuery"))
                        return true;
                }
                return false;
            },
            20000));
        test::drainEvents(20);
        const QJsonObject pair =
            server->mintTokens(QStringLiteral("ann"), *Prefs::loggedInDeviceId(), accessLifetimeSec, refreshLifetimeSec);
        stored = {pair.value(QStringLiteral("accessToken")).toString(), pair.value(QStringLiteral("refreshToken")).toString()};
        Prefs::updateTokens(stored.first, stored.second);
        server->clearRequestLog();
        navigator->route = QStringLiteral("/messages");
        navigator->replacements.clear();
        journal->clear();
    }

    // Runs `count` requests of the signed-in client side by side; answers their outcomes.
    QStringList requestsSideBySide(int count)
    {
        auto client = ServiceRegistry::instance().find<GraphQLClient>();
        auto outcomes = std::make_shared<std::vector<QString>>();
        std::vector<QCoro::Task<>> running;
        for (int i = 0; i < count; ++i)
            running.push_back(test::collectInto(request(client), outcomes));
        EXPECT_TRUE(test::processEventsUntil([&] { return static_cast<int>(outcomes->size()) == count; }, 20000));
        QStringList out;
        for (const QString &outcome : *outcomes)
            out.append(outcome);
        out.removeDuplicates();
        return out;
    }

    bool signedOut()
    {
        return test::processEventsUntil([] { return !Prefs::isLoggedIn(); }) && navigator->replacements == QStringList{"/login"}
               && journal->contains(QStringLiteral("sync.stop"));
    }

    std::pair<QString, QString> stored;
};

// How the signed-in client's requests treat the stored tokens.
TEST_F(SignedInTokensTest, ValidTokenIsSentAsItIs)
{
    signInWithTokens(3600, 7200);

    EXPECT_EQ(requestsSideBySide(3), QStringList{"ok"});

    EXPECT_EQ(requests(), (QStringList{"AllDevicesQuery", "AllDevicesQuery", "AllDevicesQuery"}));
    EXPECT_EQ(Prefs::getTokens().first, stored.first);
}

TEST_F(SignedInTokensTest, TokenExpiringWithin120SecondsIsRefreshedOnceForTenRequests)
{
    signInWithTokens(100, 7200);

    EXPECT_EQ(requestsSideBySide(10), QStringList{"ok"});

    const QStringList sent = requests();
    EXPECT_EQ(sent.count(QStringLiteral("RefreshTokensMutation")), 1);
    EXPECT_EQ(sent.count(QStringLiteral("AllDevicesQuery")), 10);
    EXPECT_EQ(sent.first(), QStringLiteral("RefreshTokensMutation"));
    const auto tokens = Prefs::getTokens();
    ASSERT_TRUE(tokens.first && tokens.second);
    EXPECT_NE(*tokens.first, stored.first);
    EXPECT_NE(*tokens.second, stored.second);
    const qint64 expiry = claimsOf(*tokens.first).value(QStringLiteral("exp")).toInteger();
    EXPECT_GT(expiry, QDateTime::currentSecsSinceEpoch() + 120);
    EXPECT_TRUE(Prefs::isLoggedIn());
    EXPECT_FALSE(logged(*tokens.first));
    EXPECT_FALSE(logged(stored.second));
}

// Both tokens expired here: the request fails with "#logout" before anything is sent. (The
// realtime socket, which connects with the same token, turns that failure into a sign-out.)
TEST_F(SignedInTokensTest, ExpiredRefreshTokenFailsTheRequestWithoutARefresh)
{
    signInWithTokens(-10, -10);

    EXPECT_EQ(requestsSideBySide(2), QStringList{"NetworkException: #logout"});

    EXPECT_TRUE(requests().isEmpty());
    EXPECT_TRUE(log->contains(QStringLiteral("Cannot refresh app token because refresh token has expired! Might have to log out!")));
}

// The realtime socket connects with the same token: when it finds both tokens expired (here on
// its reconnection after the server dropped it), the user is signed out.
TEST_F(SignedInTokensTest, ExpiredRefreshTokenSignsOutThroughTheSocket)
{
    auto realSync = std::make_shared<SyncRepositoryImpl>();
    ServiceRegistry::instance().put<SyncRepository>(realSync);
    ServiceRegistry::instance().put<WsRepository>(std::make_shared<WsRepositoryImpl>(realSync));
    login(kAnn);
    const UserSession session = *sessions->current();
    ASSERT_TRUE(test::processEventsUntil([&] { return server->connectedSockets(session.deviceId) == 1; }));
    const QJsonObject expired = server->mintTokens(QStringLiteral("ann"), session.deviceId, -10, -10);
    Prefs::updateTokens(expired.value(QStringLiteral("accessToken")).toString(), expired.value(QStringLiteral("refreshToken")).toString());
    navigator->route = QStringLiteral("/messages");
    server->clearRequestLog();

    server->dropSockets(session.deviceId);

    EXPECT_TRUE(test::processEventsUntil([] { return !Prefs::isLoggedIn(); }));
    EXPECT_EQ(navigator->replacements, QStringList{"/login"});
    EXPECT_TRUE(session.scope->isClosed());
    EXPECT_FALSE(requests().contains(QStringLiteral("RefreshTokensMutation")));
    EXPECT_EQ(server->connectedSockets(session.deviceId), 0);
}

// The server no longer takes the refresh token and says so with "#logout": the request fails with
// the refresh's failure and the user is signed out.
TEST_F(SignedInTokensTest, RefreshRefusedWithLogoutSignsOut)
{
    signInWithTokens(100, 7200);
    const UserSession session = *sessions->current();
    server->expireTokens(QStringLiteral("ann"), session.deviceId, /*refresh=*/true);

    EXPECT_EQ(requestsSideBySide(1), QStringList{"NetworkException: Invalid refresh token"});

    EXPECT_TRUE(signedOut());
    EXPECT_TRUE(session.scope->isClosed());
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<GraphQLClient>());
    EXPECT_EQ(requests(), QStringList{"RefreshTokensMutation"});
}

// An access token the server takes as expired while it still looks valid here fails the request
// with the server's text; nothing is refreshed and nobody is signed out.
TEST_F(SignedInTokensTest, AccessTokenExpiredOnTheServerFailsTheRequestOnly)
{
    signInWithTokens(3600, 7200);
    server->expireTokens(QStringLiteral("ann"), *Prefs::loggedInDeviceId());

    EXPECT_EQ(requestsSideBySide(1), QStringList{"GraphQLException: Access token expired"});

    test::drainEvents(20);
    EXPECT_TRUE(Prefs::isLoggedIn());
    EXPECT_EQ(requests(), QStringList{"AllDevicesQuery"});
}

// "#logout" in the first server error's message or reason, in any case and any operation, signs
// the user out.
TEST_F(SignedInTokensTest, LogoutMarkerAnywhereSignsOut)
{
    struct Case {
        const char *name;
        QString message;
        QString reason;
        bool signsOut;
    };
    const std::vector<Case> cases = {
        {"in the reason", QStringLiteral("AUTH 001 --- Not authenticated"), QStringLiteral("#logout"), true},
        {"in the message, upper case", QStringLiteral("AUTH --- session over #LOGOUT"), {}, true},
        {"inside another word of the reason", QStringLiteral("X --- y"), QStringLiteral("because#LogOut!"), true},
        {"absent", QStringLiteral("SERVER 500 --- Internal"), QStringLiteral("retry"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signInWithTokens(3600, 7200);
        server->failNext(QStringLiteral("*"), 1, c.message, c.reason);

        const QStringList outcomes = requestsSideBySide(1);

        EXPECT_EQ(outcomes.size(), 1);
        EXPECT_TRUE(outcomes.first().startsWith(QStringLiteral("GraphQLException: ")));
        if (c.signsOut) {
            EXPECT_TRUE(signedOut());
        } else {
            test::drainEvents(20);
            EXPECT_TRUE(Prefs::isLoggedIn());
            EXPECT_TRUE(navigator->replacements.isEmpty());
            logout();
        }
    }
}

} // namespace
} // namespace tolvic
