#pragma once

#include "backend/graphql/graphql_client.h"
#include "backend/graphql/token_provider.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

// The session's tokens as the preference store keeps them.
class PrefsTokenStore final : public TokenStore {
public:
    std::pair<std::optional<QString>, std::optional<QString>> getTokens() const override;
    QCoro::Task<> updateTokens(QString accessToken, QString refreshToken) override;
};

// "Bearer " + a valid access token from the preferences, refreshed first when it has expired;
// concurrent callers share one refresh. Fails with "No token available from prefs!" when a token
// is missing and with "#logout" when the refresh token has expired too.
QCoro::Task<QString> getToken();

// Exchanges the pair for a new one on the stored gateway address, stores it and answers the new
// access token. Fails when no gateway address is stored or the exchange fails.
QCoro::Task<QString> refreshAccessToken(QString accessToken, QString refreshToken);

// The authenticated client with getToken as its token source.
std::shared_ptr<GraphQLClient> createGraphQLClient(QUrl gatewayUrl, QUrl wsUrl);

// Builds the authenticated client on the stored gateway and websocket addresses and registers it
// in the ServiceRegistry as the signed-in user's client. Fails when an address is missing or is
// not one the client may use.
std::shared_ptr<GraphQLClient> initializeAuthenticatedClient();

} // namespace tolvic
