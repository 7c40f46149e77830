#include "backend/graphql/server_address.h"
#include "backend/repository/session/tenant_urls.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>

// Feeds arbitrary bodies to the reader of the tenant-resolution answer. Whatever the body, the
// reader answers or fails with TenantUrlsException; what it answers names only addresses this
// client may use, derived as the answer's fields say.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const tolvic::TenantUrls urls = tolvic::TenantUrls::fromResponse(200, body);
        for (const QString *address : {&urls.gatewayUrl, &urls.syncUrl, &urls.wsUrl, &urls.newWsUrl}) {
            if (!tolvic::isAllowedServerAddress(QUrl(*address, QUrl::StrictMode)))
                __builtin_trap();
        }
        const QString suffix = QStringLiteral("/graphql");
        if (!urls.gatewayUrl.endsWith(suffix) || !urls.wsUrl.endsWith(suffix) || !urls.syncUrl.endsWith(suffix))
            __builtin_trap();
        if (urls.syncUrl.contains(QStringLiteral("wss://")))
            __builtin_trap();
    } catch (const tolvic::TenantUrlsException &) {
    }
    return 0;
}
