#include "backend/repository/session/tenant_urls.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

QByteArray answer(const QByteArray &sync, const QByteArray &organization)
{
    QByteArray body =
        R"({"gateway":"https://gw.tenant.example","sync":")" + sync + R"(","companyName":"Acme","ws":"wss://rt.tenant.example/realtime")";
    if (!organization.isEmpty())
        body += R"(,"organizationId":)" + organization;
    return body + "}";
}

// The stored addresses follow from the answer's fields: "/graphql" after the gateway and the
// sync address, the sync address over https for plain requests and as it is for the socket.
TEST(TenantUrls, DerivedAddresses)
{
    const TenantUrls tls = TenantUrls::fromResponse(200, answer("wss://sync.tenant.example", R"("org-1")"));
    EXPECT_EQ(tls.gatewayUrl, QStringLiteral("https://gw.tenant.example/graphql"));
    EXPECT_EQ(tls.syncUrl, QStringLiteral("https://sync.tenant.example/graphql"));
    EXPECT_EQ(tls.wsUrl, QStringLiteral("wss://sync.tenant.example/graphql"));
    EXPECT_EQ(tls.newWsUrl, QStringLiteral("wss://rt.tenant.example/realtime"));
    EXPECT_EQ(tls.companyName, QStringLiteral("Acme"));
    EXPECT_EQ(tls.organizationId, QStringLiteral("org-1"));

    const TenantUrls plain = TenantUrls::fromResponse(204, answer("https://sync.tenant.example", "null"));
    EXPECT_EQ(plain.syncUrl, QStringLiteral("https://sync.tenant.example/graphql"));
    EXPECT_EQ(plain.wsUrl, QStringLiteral("https://sync.tenant.example/graphql"));
    EXPECT_FALSE(plain.organizationId);
    EXPECT_FALSE(TenantUrls::fromResponse(200, answer("wss://s.example", {})).organizationId);
}

TEST(TenantUrls, RefusedAnswers)
{
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        QString text;
    };
    const QString notUsable = QStringLiteral("The tenant answer names an address this client may not use");
    const std::vector<Case> cases = {
        {"status 301", 301, answer("wss://s.example", {}), QStringLiteral("Failed to resolve tenant URLs. Status: 301")},
        {"status 500", 500, answer("wss://s.example", {}), QStringLiteral("Failed to resolve tenant URLs. Status: 500")},
        {"sync in clear to another host", 200, answer("ws://s.example", {}), notUsable},
        {"sync to a file", 200, answer("file:///etc", {}), notUsable},
        // Joined to "/graphql", a scheme cut short reads as a websocket address again.
        {"sync scheme cut short", 200, answer("wss:/", {}), notUsable},
        {"organization id a number", 200, answer("wss://s.example", "7"),
         QStringLiteral("The tenant answer's \"organizationId\" is not text")},
        {"sync missing", 200, R"({"gateway":"https://g.example","companyName":"A","ws":"wss://r.example"})",
         QStringLiteral("The tenant answer has no text \"sync\"")},
        {"company name not text", 200, R"({"gateway":"https://g","sync":"wss://s","companyName":1,"ws":"wss://r"})",
         QStringLiteral("The tenant answer has no text \"companyName\"")},
        {"an array", 200, "[]", QStringLiteral("The tenant answer is not a JSON object")},
        {"not JSON", 200, "{", QStringLiteral("The tenant answer is not a JSON object")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TenantUrls::fromResponse(c.status, c.body);
            ADD_FAILURE() << "accepted";
        } catch (const TenantUrlsException &error) {
            EXPECT_EQ(error.text(), c.text);
        }
    }
}

} // namespace
} // namespace tolvic
