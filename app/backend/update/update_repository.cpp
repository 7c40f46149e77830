/*
 * Asks the server for the available and the supported desktop version and compares both with the
 * installed one. checkForUpdate takes a client from the resolver, runs the query, has
 * isVersionText check both answers and only then ranks them with _compareVersions. An installed
 * version below the supported one makes the update forced. A failure on the way is logged and
 * answered as no update.
 */
#include "backend/update/update_repository.h"

#include "backend/app_config.h"
#include "backend/graphql/generated/app_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/logger.h"
#include "backend/prefs.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

#include <QRegularExpression>
#include <QStringList>

namespace tolvic {

namespace {

int versionPart(const QStringList &parts, int index)
{
    if (index >= parts.size())
        return 0;
    bool ok = false;
    const int value = parts[index].toInt(&ok, 10);
    return ok ? value : 0;
}

class MalformedVersionException : public TextException {
public:
    using TextException::TextException;
};

UpdateInfo makeInfo(const QString &current, const QString &available, bool forced)
{
    return UpdateInfo{current, available, forced};
}

} // namespace

// An empty resolver, which is the default argument, is replaced here, so checkForUpdate can call
// m_resolver without testing it.
UpdateRepositoryImpl::UpdateRepositoryImpl(QString installedVersion, ClientResolver resolver)
    : m_installedVersion(std::move(installedVersion))
    , m_resolver(resolver ? std::move(resolver) : ClientResolver(&UpdateRepositoryImpl::_resolveGraphQLClient))
{
}

int UpdateRepositoryImpl::_compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        // Parts are compared as numbers: 1.10.0 ranks above 1.9.3 because 10 - 9 is positive,
        // while a text comparison would say the opposite. Missing parts count as 0, so 1.4 equals
        // 1.4.0.
        const int difference = versionPart(left, i) - versionPart(right, i);
        if (difference != 0)
            return difference;
    }
    return 0;
}

// The whole text must match. At most nine digits per part keeps each number within int, so toInt
// does not fail on size and the subtraction in _compareVersions cannot overflow.
bool UpdateRepositoryImpl::isVersionText(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d{1,9}(\\.\\d{1,9})*([+-][0-9A-Za-z.+-]*)?")));
    return pattern.match(text).hasMatch();
}

std::shared_ptr<GraphQLClient> UpdateRepositoryImpl::_resolveGraphQLClient()
{
    if (auto client = ServiceRegistry::instance().tryFind<GraphQLClient>())
        return client;
    const QString gateway = Prefs::gatewayUrl().value_or(appConfig().environment.gatewayUrl);
    if (gateway.isEmpty())
        return nullptr;
    return createUnauthenticatedClient(QUrl(gateway));
}

QCoro::Task<std::optional<UpdateInfo>> UpdateRepositoryImpl::checkForUpdate()
{
    // Copied into the coroutine frame, so that no member is read after the co_await resumes.
    const QString current = m_installedVersion;
    try {
        std::shared_ptr<GraphQLClient> client = m_resolver();
        if (!client)
            co_return std::nullopt;
        Options$Query$VersionsQuery options;
        QueryResult<Query$VersionsQuery> result = co_await query$VersionsQuery(client, std::move(options));
        const std::optional<Query$VersionsQuery> data = dataOrThrow(std::move(result));
        if (!data)
            co_return std::nullopt;
        const QString available = data->versions().latestAvailableDesktop();
        const QString supported = data->versions().latestSupportedDesktop();
        // A broken answer must never lock the user out behind the forced-update screen.
        if (!isVersionText(available) || !isVersionText(supported))
            throw MalformedVersionException(QStringLiteral("The server answered with a version that is not one"));
        // Installed 1.4.0 with supported 1.5.0 is forced, whatever is available. With supported
        // 1.3.0 it is optional for an available 1.5.0, and nothing is reported for an available
        // 1.4.0.
        const bool forced = _compareVersions(current, supported) < 0;
        if (!forced && _compareVersions(current, available) >= 0)
            co_return std::nullopt;
        const UpdateInfo info = makeInfo(current, available, forced);
        co_return info;
    } catch (...) {
        logger().e(QStringLiteral("Update check failed"), describeException(std::current_exception()));
    }
    co_return std::nullopt;
}

} // namespace tolvic
