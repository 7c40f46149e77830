/*
 * Connects the token provider and the GraphQL client to the stored preferences. A client built
 * here asks getToken for its header value; that goes to one shared provider, which is given the
 * preference store and a refresh call using the stored gateway address. The stores hold no state
 * of their own, so separate instances work on the same tokens.
 */
#include "backend/graphql/prefs_token_store.h"

#include "backend/prefs.h"
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"

namespace tolvic {

namespace {

std::shared_ptr<TokenProvider> prefsTokenProvider()
{
    // Built on the first call and kept for the whole program; concurrent callers can share one
    // refresh only because they all reach this same provider.
    static const std::shared_ptr<TokenProvider> provider =
        std::make_shared<TokenProvider>(std::make_shared<PrefsTokenStore>(), [](QString accessToken, QString refreshToken) {
            return refreshAccessToken(accessToken, refreshToken);
        });
    return provider;
}

} // namespace

std::pair<std::optional<QString>, std::optional<QString>> PrefsTokenStore::getTokens() const
{
    return Prefs::getTokens();
}

QCoro::Task<> PrefsTokenStore::updateTokens(QString accessToken, QString refreshToken)
{
    Prefs::updateTokens(accessToken, refreshToken);
    // Makes this a coroutine, as the interface requires, although the write above does not
    // suspend.
    co_return;
}

QCoro::Task<QString> getToken()
{
    return prefsTokenProvider()->getToken();
}

QCoro::Task<QString> refreshAccessToken(QString accessToken, QString refreshToken)
{
    const std::optional<QString> gateway = Prefs::gatewayUrl();
    // This function is no coroutine itself, so the exception leaves the call directly and not
    // through the returned task.
    if (!gateway || gateway->isEmpty())
        throw TextException(QStringLiteral("No gateway address to refresh the token"));
    return refreshAccessToken(std::make_shared<PrefsTokenStore>(), QUrl(*gateway), accessToken, refreshToken);
}

std::shared_ptr<GraphQLClient> createGraphQLClient(QUrl gatewayUrl, QUrl wsUrl)
{
    // The lambda calls getToken anew each time the client asks, so a refreshed token is picked up
    // without rebuilding the client.
    return createGraphQLClient(std::move(gatewayUrl), std::move(wsUrl), [] { return getToken(); });
}

std::shared_ptr<GraphQLClient> initializeAuthenticatedClient()
{
    const std::optional<QString> gateway = Prefs::gatewayUrl();
    const std::optional<QString> ws = Prefs::wsUrl();
    if (!gateway || gateway->isEmpty() || !ws || ws->isEmpty())
        throw TextException(QStringLiteral("The server addresses of the signed-in client are missing"));
    // Registration comes last, so a missing or refused address throws before the registry is
    // touched.
    auto client = createGraphQLClient(QUrl(*gateway), QUrl(*ws));
    return ServiceRegistry::instance().put<GraphQLClient>(std::move(client));
}

} // namespace tolvic
