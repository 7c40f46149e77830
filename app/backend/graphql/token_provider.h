#pragma once

#include "backend/async/async_mutex.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tolvic {

class Clock;

// What the bearer-token provider needs of the stored tokens.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    // The stored access and refresh tokens, each none when not stored.
    virtual std::pair<std::optional<QString>, std::optional<QString>> getTokens() const = 0;
    // Replaces both stored tokens.
    virtual QCoro::Task<> updateTokens(QString accessToken, QString refreshToken) = 0;
};

// Obtains a new access token (and stores the new pair); fails when the refresh fails.
using AccessTokenRefresher = std::function<QCoro::Task<QString>(QString accessToken, QString refreshToken)>;

// The authenticated client's token source: "Bearer " + a valid access token, refreshed first when
// it has expired. Requests that find the token expired at the same time share one refresh.
class TokenProvider : public std::enable_shared_from_this<TokenProvider> {
public:
    TokenProvider(std::shared_ptr<TokenStore> store, AccessTokenRefresher refresher, Clock *clock = nullptr);

    // Fails with TextException "No token available from prefs!" when a token is missing, and
    // with "#logout" when both tokens have expired.
    QCoro::Task<QString> getToken();

private:
    static QCoro::Task<QString> getTokenImpl(std::shared_ptr<TokenProvider> self);

    std::shared_ptr<TokenStore> m_store;
    AccessTokenRefresher m_refresher;
    Clock *m_clock;
    AsyncMutex m_refreshLock;
    std::uint64_t m_refreshCount = 0;
    std::exception_ptr m_lastRefreshFailure;
};

// Sends RefreshTokensMutation over an unauthenticated client on `gatewayUrl`, stores the new pair
// in `store` and answers the new access token.
QCoro::Task<QString> refreshAccessToken(std::shared_ptr<TokenStore> store, QUrl gatewayUrl, QString accessToken, QString refreshToken);

} // namespace tolvic
