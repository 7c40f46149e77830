#include "main/main.h"

#include "backend/assets.h"
#include "backend/async/detached.h"
#include "backend/service_registry.h"
#include "main/root_view.h"

namespace tolvic {

QCoro::Task<> main(QStringList arguments)
{
    BrandConfig brandConfig;
    brandConfig.prodEnvJson = loadAssetText(QStringLiteral("env/prod.json"));
    brandConfig.stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));
    // Not awaited: main returns once the start-up runs; its failure is logged by the runner.
    startDetached(appMain(std::move(arguments), std::move(brandConfig)), QStringLiteral("The application's start"));
    co_return;
}

QCoro::Task<> mainWithUtf8Arguments(std::vector<std::string> arguments)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(arguments.size()));
    for (const std::string &argument : arguments)
        list.append(QString::fromUtf8(argument.data(), static_cast<qsizetype>(argument.size())));
    co_await main(std::move(list));
}

QCoro::Task<> appMain(QStringList arguments, BrandConfig brandConfig)
{
    Q_UNUSED(arguments);
    ServiceRegistry::instance().put<BrandConfig>(std::make_shared<BrandConfig>(std::move(brandConfig)));
    runRootView();
    co_return;
}

} // namespace tolvic
