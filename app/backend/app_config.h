#pragma once

#include "backend/environment.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

// The end-to-end encryption engines; the order matters: every value after the first is vodozemac.
enum class E2eeImpl { libolm, vodozemac };

enum class BuildType { debug, profile, release };

// `linux` would collide with the macro that GCC and Clang predefine in their GNU modes.
enum class AppPlatform { windows, linuxDesktop };

QString toString(E2eeImpl value);
QString toString(BuildType value);
QString toString(AppPlatform value);

// The configuration of this installation: the environment and the build's fixed facts.
struct AppConfig {
    Environment environment;
    BuildType buildType = BuildType::release;
    AppPlatform platform = AppPlatform::windows;
    E2eeImpl e2eeImpl = E2eeImpl::libolm;

    static AppConfig fromEnvironment(Environment environment);

    QString toString() const;
    bool operator==(const AppConfig &other) const = default;
};

// Builds the AppConfig from the registered BrandConfig's prodEnvJson. Fails with
// ConfigurationException when that text is no JSON object or misses or mistypes a key.
QCoro::Task<std::shared_ptr<AppConfig>> createAppConfig();

// A copy of the registered AppConfig; fails with ServiceNotFoundException when none is registered.
AppConfig appConfig();

} // namespace tolvic
