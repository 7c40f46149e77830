/*
 * Answers an authorization value from the stored tokens and refreshes the access token when it has
 * expired. The quick path needs only the store and the clock; the slow path takes the refresh
 * lock, reads the store again and then calls the refresher. The refresh count and last failure are
 * shared by the requests on one provider, so those that waited see how the refresh ended.
 */
#include "backend/graphql/token_provider.h"

#include "backend/async/clock.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/logger.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"

namespace tolvic {

namespace {

const QString kBearer = QStringLiteral("Bearer ");

} // namespace

TokenProvider::TokenProvider(std::shared_ptr<TokenStore> store, AccessTokenRefresher refresher, Clock *clock)
    : m_store(std::move(store))
    , m_refresher(std::move(refresher))
    , m_clock(clock ? clock : &Clock::system())
{
}

QCoro::Task<QString> TokenProvider::getToken()
{
    // The coroutine holds this shared_ptr, so the provider outlives its suspensions. The provider
    // must already be owned by a shared_ptr, or shared_from_this throws.
    return getTokenImpl(shared_from_this());
}

QCoro::Task<QString> TokenProvider::getTokenImpl(std::shared_ptr<TokenProvider> self)
{
    auto tokens = self->m_store->getTokens();
    if (!tokens.first || !tokens.second)
        throw TextException(QStringLiteral("No token available from prefs!"));
    if (isTokenValid(*tokens.first, *self->m_clock))
        co_return kBearer + *tokens.first;

    // Read before waiting: a count of 3 here and 4 after the lock means a refresh ended meanwhile.
    const std::uint64_t refreshesBefore = self->m_refreshCount;
    AsyncMutex::Guard guard = co_await self->m_refreshLock.lock();
    // A refresh that ran while this request waited decides for it too: one refresh per expiry.
    if (self->m_refreshCount != refreshesBefore && self->m_lastRefreshFailure)
        std::rethrow_exception(self->m_lastRefreshFailure);
    // Read again, since a refresh during the wait may have replaced the pair.
    tokens = self->m_store->getTokens();
    if (!tokens.first || !tokens.second)
        throw TextException(QStringLiteral("No token available from prefs!"));
    if (isTokenValid(*tokens.first, *self->m_clock))
        co_return kBearer + *tokens.first;
    if (!isTokenValid(*tokens.second, *self->m_clock)) {
        logger().e(QStringLiteral("Cannot refresh app token because refresh token has expired! Might have to log out!"));
        throw TextException(QStringLiteral("#logout"));
    }

    QString accessToken;
    // Held back so that the count and outcome are recorded before the failure is thrown on;
    // waiting requests read both.
    std::exception_ptr failure;
    try {
        accessToken = co_await self->m_refresher(*tokens.first, *tokens.second);
    } catch (...) {
        failure = std::current_exception();
    }
    ++self->m_refreshCount;
    self->m_lastRefreshFailure = failure;
    if (failure)
        std::rethrow_exception(failure);
    co_return kBearer + accessToken;
}

QCoro::Task<QString> refreshAccessToken(std::shared_ptr<TokenStore> store, QUrl gatewayUrl, QString accessToken, QString refreshToken)
{
    std::shared_ptr<GraphQLClient> client = createUnauthenticatedClient(gatewayUrl);
    Options$Mutation$RefreshTokensMutation options(Variables$Mutation$RefreshTokensMutation(refreshToken, accessToken));
    QueryResult<Mutation$RefreshTokensMutation> result = co_await mutate$RefreshTokensMutation(client, std::move(options));
    std::optional<Mutation$RefreshTokensMutation> data = dataOrThrow(std::move(result));
    if (!data)
        throw TextException(QStringLiteral("The token refresh answered without data"));
    const auto &tokens = data->refreshTokens();
    // Stored before answering, so that requests waiting for the lock find the new pair.
    co_await store->updateTokens(tokens.accessToken(), tokens.refreshToken());
    co_return tokens.accessToken();
}

} // namespace tolvic
