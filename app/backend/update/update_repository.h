#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class GraphQLClient;

// What the server says about the installed version.
struct UpdateInfo {
    QString currentVersion;
    QString latestVersion;
    bool isForced = false;

    bool operator==(const UpdateInfo &) const = default;
};

class UpdateRepository {
public:
    virtual ~UpdateRepository() = default;
    // None when up to date, when the server cannot be asked, or when the check failed; never fails.
    virtual QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() = 0;
};

class UpdateRepositoryImpl final : public UpdateRepository {
public:
    using ClientResolver = std::function<std::shared_ptr<GraphQLClient>()>;

    // `installedVersion` without the build number. The default resolver takes the registered
    // authenticated client, else an unauthenticated one on the tenant's or configured gateway.
    explicit UpdateRepositoryImpl(QString installedVersion, ClientResolver resolver = {});

    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override;

    // Negative, zero or positive as `a` is below, equal to or above `b`, over the first three
    // dot-separated parts; a part that is not a plain number counts as 0.
    static int _compareVersions(const QString &a, const QString &b);
    // Whether the server's text is a version at all ("1.2.3", "1.4.1-rc", "1.4.0+7").
    static bool isVersionText(const QString &text);
    static std::shared_ptr<GraphQLClient> _resolveGraphQLClient();

private:
    QString m_installedVersion;
    ClientResolver m_resolver;
};

} // namespace tolvic
