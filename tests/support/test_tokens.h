#pragma once

#include "backend/graphql/graphql_client.h"
#include "backend/graphql/token_provider.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

namespace tolvic::test {

// A token of the JWT's three-part shape whose payload is `payloadJson` (base64url without
// padding); the last part is `tag` in place of a signature, so tokens are told apart in tests.
inline QString jwtWithPayload(const QByteArray &payloadJson, const QString &tag = QStringLiteral("sig"))
{
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.")
           + QString::fromLatin1(payloadJson.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) + QLatin1Char('.')
           + tag;
}

// A JWT-shaped token whose payload holds only "exp".
inline QString tokenExpiringAt(qint64 expSeconds, const QString &tag = QStringLiteral("t"))
{
    return jwtWithPayload(QByteArray("{\"exp\":") + QByteArray::number(expSeconds) + "}", tag);
}

// A token source that always answers `header` ("Bearer …").
inline GraphQLClient::TokenSource fixedToken(QString header)
{
    return [header]() -> QCoro::Task<QString> { co_return header; };
}

// Keeps the token pair in memory and counts the updates.
class MemoryTokenStore : public TokenStore {
public:
    std::optional<QString> access;
    std::optional<QString> refresh;
    int updates = 0;

    std::pair<std::optional<QString>, std::optional<QString>> getTokens() const override { return {access, refresh}; }
    QCoro::Task<> updateTokens(QString accessToken, QString refreshToken) override
    {
        access = accessToken;
        refresh = refreshToken;
        ++updates;
        co_return;
    }
};

} // namespace tolvic::test
