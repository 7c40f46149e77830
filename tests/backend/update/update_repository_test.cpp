/*
 * Checks how two versions are compared, when an update is offered or forced, and that a failed
 * check answers nothing. UpdateRepositoryImpl gets the running version and a function that makes
 * its GraphQL client, so a test can lead it to a fake server or give it no client. The server's
 * answer names the available and the supported version, and checkForUpdate weighs both against the
 * running one.
 */
#include "backend/graphql/graphql_client.h"
#include "backend/update/update_repository.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

// Both values go into one arg() call, which fills the two places in a single pass.
test::FakeHttpServer::Response versions(const char *available, const char *supported)
{
    return test::FakeHttpServer::json(
        QStringLiteral(R"({"data":{"versions":{"latestAvailableDesktop":"%1","latestSupportedDesktop":"%2"}}})")
            .arg(QLatin1String(available), QLatin1String(supported))
            .toUtf8());
}

TEST(UpdateRepository, CompareVersionsPartByPart)
{
    // Parts compare as numbers, so 1.9.9 is below 1.10.0. Missing parts count as zero, a fourth
    // part and a "+7" suffix are ignored, and a release ranks above its own "-rc".
    const struct {
        const char *a;
        const char *b;
        int sign;
    } cases[] = {
        {"2.1", "2.1.0", 0},      {"2.1.0.9", "2.1.0", 0}, {"10.0.0", "9.9.9", 1}, {"1.9.9", "1.10.0", -1},
        {"1.4.1", "1.4.1-rc", 1}, {"1.4.0", "1.4.0+7", 0}, {"", "0.0.0", 0},       {"1.0.0", "1.0.1", -1},
    };
    for (const auto &[a, b, sign] : cases) {
        const int result = UpdateRepositoryImpl::_compareVersions(QLatin1String(a), QLatin1String(b));
        // Reduces the result to -1, 0 or 1, because its sign matters and not its size.
        EXPECT_EQ((result > 0) - (result < 0), sign) << a << " vs " << b;
    }
}

TEST(UpdateRepository, CheckAgainstTheServersVersions)
{
    test::FakeHttpServer server;
    // A supported version above the running one forces the update even when nothing newer is
    // available: 1.4.1 against 1.4.0. A malformed text in either field gives no update.
    const struct {
        const char *name;
        const char *available;
        const char *supported;
        std::optional<UpdateInfo> expected;
    } cases[] = {
        {"newer available", "1.5.0", "1.0.0", UpdateInfo{QStringLiteral("1.4.0"), QStringLiteral("1.5.0"), false}},
        {"forced without a newer one", "1.4.0", "1.4.1", UpdateInfo{QStringLiteral("1.4.0"), QStringLiteral("1.4.0"), true}},
        {"up to date", "1.4.0", "1.0.0", std::nullopt},
        {"older available", "1.3.9", "1.0.0", std::nullopt},
        {"malformed supported", "1.5.0", "ninety", std::nullopt},
        {"malformed available", "latest", "1.0.0", std::nullopt},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // The handler refers to the row of this pass, which is enough because runSync finishes the
        // request before the loop moves on.
        server.setHandler([&row](const test::FakeHttpServer::Request &) { return versions(row.available, row.supported); });
        UpdateRepositoryImpl repository(QStringLiteral("1.4.0"), [&server] { return createUnauthenticatedClient(server.url()); });
        EXPECT_EQ(test::runSync(repository.checkForUpdate()), row.expected);
    }
}

TEST(UpdateRepository, FailuresAnswerNoneAndAreLogged)
{
    test::LogCapture log;
    test::FakeHttpServer server;
    server.setHandler([](const test::FakeHttpServer::Request &) { return test::FakeHttpServer::json("oops", 500); });
    UpdateRepositoryImpl down(QStringLiteral("1.4.0"), [&server] { return createUnauthenticatedClient(server.url()); });
    EXPECT_EQ(test::runSync(down.checkForUpdate()), std::nullopt);
    // Counts by message, so error lines that other layers may write to the same capture do not
    // matter.
    const auto failuresLogged = [&log] {
        int count = 0;
        for (const auto &event : log.at(LogLevel::error))
            count += event.message == QStringLiteral("Update check failed") ? 1 : 0;
        return count;
    };
    EXPECT_EQ(failuresLogged(), 1);
    // The total from here on must not grow, whatever the message.
    const auto errorsBefore = log.at(LogLevel::error).size();

    // No address to ask: nothing is sent, nothing is logged.
    UpdateRepositoryImpl nowhere(QStringLiteral("1.4.0"), [] { return std::shared_ptr<GraphQLClient>(); });
    EXPECT_EQ(test::runSync(nowhere.checkForUpdate()), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(log.at(LogLevel::error).size(), errorsBefore);
}

} // namespace
