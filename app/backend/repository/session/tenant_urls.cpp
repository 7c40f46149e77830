/*
 * Turns the tenant answer into the addresses the client will use, or throws: fields are read
 * first, addresses derived next, and the result is returned once all four have passed the address
 * check.
 */
#include "backend/repository/session/tenant_urls.h"

#include "backend/graphql/server_address.h"

#include <QUrl>

#include <nlohmann/json.hpp>

namespace tolvic {

namespace {

// A missing key and a value of another type fail alike, and the message names the key.
QString requiredText(const nlohmann::json &body, const char *key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        throw TenantUrlsException(QStringLiteral("The tenant answer has no text \"%1\"").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

TenantUrls TenantUrls::fromResponse(int status, const QByteArray &body)
{
    // A 204 passes this test, but its empty body then fails the object check.
    if (status < 200 || status > 299)
        throw TenantUrlsException(QStringLiteral("Failed to resolve tenant URLs. Status: %1").arg(status));
    // With exceptions off, malformed text gives a discarded value, which is not an object, so it
    // fails just below like an array would.
    const nlohmann::json json = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        throw TenantUrlsException(QStringLiteral("The tenant answer is not a JSON object"));

    TenantUrls urls;
    const QString gateway = requiredText(json, "gateway");
    const QString sync = requiredText(json, "sync");
    urls.companyName = requiredText(json, "companyName");
    const QString ws = requiredText(json, "ws");
    const auto organization = json.find("organizationId");
    if (organization != json.end() && !organization->is_null()) {
        if (!organization->is_string())
            throw TenantUrlsException(QStringLiteral("The tenant answer's \"organizationId\" is not text"));
        urls.organizationId = QString::fromStdString(organization->get<std::string>());
    }

    urls.gatewayUrl = gateway + QStringLiteral("/graphql");
    // Works on a copy because wsUrl still needs `sync` with its websocket scheme. newWsUrl is
    // taken as sent, with no path added.
    urls.syncUrl = QString(sync).replace(QStringLiteral("wss://"), QStringLiteral("https://")) + QStringLiteral("/graphql");
    urls.wsUrl = sync + QStringLiteral("/graphql");
    urls.newWsUrl = ws;
    // The sync fetches go to the HTTPS twin of the sync address: one that still reads as a
    // websocket address once joined to its path ("wss:/" and "/graphql") has none.
    const bool syncHasNoTwin = urls.syncUrl.contains(QStringLiteral("wss://"));
    // StrictMode stops QUrl from repairing a malformed address before it is judged.
    for (const QString *address : {&urls.gatewayUrl, &urls.syncUrl, &urls.wsUrl, &urls.newWsUrl}) {
        if (syncHasNoTwin || !isAllowedServerAddress(QUrl(*address, QUrl::StrictMode)))
            throw TenantUrlsException(QStringLiteral("The tenant answer names an address this client may not use"));
    }
    return urls;
}

} // namespace tolvic
