#pragma once

#include "backend/server_exceptions.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tolvic {

// The tenant-resolution answer cannot be used; the text says why (never shown to the user).
class TenantUrlsException : public TextException {
public:
    using TextException::TextException;
};

// The server addresses of a user's tenant, as stored from the tenant-resolution answer.
struct TenantUrls {
    QString gatewayUrl; // gateway + "/graphql"
    QString syncUrl;    // sync with "wss://" made "https://", + "/graphql"
    QString companyName;
    std::optional<QString> organizationId;
    QString wsUrl;    // sync + "/graphql"
    QString newWsUrl; // ws

    // Reads an answer: a 2xx status and a JSON object with the texts "gateway", "sync",
    // "companyName" and "ws" and an "organizationId" that is text, null or absent. Every derived
    // address must be one this client may use (https/wss, or http/ws to this machine). Fails with
    // TenantUrlsException otherwise.
    static TenantUrls fromResponse(int status, const QByteArray &body);
};

} // namespace tolvic
