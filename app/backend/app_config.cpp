/*
 * Parses the production environment JSON of the registered BrandConfig into an Environment and
 * derives an AppConfig from it. Building one does not register it, while appConfig() reads only
 * from the ServiceRegistry, so the result has to be registered in between. The toString overloads
 * supply the enum names that AppConfig::toString() prints.
 */
#include "backend/app_config.h"

#include "backend/brand_config.h"
#include "backend/service_registry.h"

#include <nlohmann/json.hpp>

namespace tolvic {

QString toString(E2eeImpl value)
{
    return value == E2eeImpl::libolm ? QStringLiteral("libolm") : QStringLiteral("vodozemac");
}

QString toString(BuildType value)
{
    switch (value) {
    case BuildType::debug:
        return QStringLiteral("debug");
    case BuildType::profile:
        return QStringLiteral("profile");
    case BuildType::release:
        break;
    }
    return QStringLiteral("release");
}

QString toString(AppPlatform value)
{
    return value == AppPlatform::windows ? QStringLiteral("windows") : QStringLiteral("linuxDesktop");
}

AppConfig AppConfig::fromEnvironment(Environment environment)
{
    AppConfig config;
    // Read before the move below, which leaves the parameter's contents unspecified.
    config.e2eeImpl = environment.vodozemacEnabled ? E2eeImpl::vodozemac : E2eeImpl::libolm;
    config.environment = std::move(environment);
    return config;
}

QString AppConfig::toString() const
{
    return QStringLiteral("AppConfig(environment: %1, buildType: %2, platform: %3, e2eeImpl: %4)")
        .arg(environment.toString(), tolvic::toString(buildType), tolvic::toString(platform), tolvic::toString(e2eeImpl));
}

namespace {

std::shared_ptr<AppConfig> buildAppConfig()
{
    const auto brand = ServiceRegistry::instance().find<BrandConfig>();
    // Exceptions are off here, so a syntax error yields a discarded value instead of a throw and
    // is reported as ConfigurationException below.
    const nlohmann::ordered_json json =
        nlohmann::ordered_json::parse(brand->prodEnvJson.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded())
        throw ConfigurationException(QStringLiteral("The configuration is not valid JSON."));
    return std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(json)));
}

} // namespace

QCoro::Task<std::shared_ptr<AppConfig>> createAppConfig()
{
    co_return buildAppConfig();
}

AppConfig appConfig()
{
    return *ServiceRegistry::instance().find<AppConfig>();
}

} // namespace tolvic
