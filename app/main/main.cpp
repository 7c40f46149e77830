#include "main/main.h"

#include "backend/assets.h"
#include "backend/async/detached.h"
#include "main/later_start.h"
#include "main/program_steps.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStandardPaths>

#include <cstdio>
#include <memory>

namespace tolvic {

namespace {

// Ends the event loop with `code` once it runs (also when asked before it started).
void endProgram(int code)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

} // namespace

QCoro::Task<> main(QStringList arguments)
{
    BrandConfig brandConfig;
    brandConfig.prodEnvJson = loadAssetText(QStringLiteral("env/prod.json"));
    brandConfig.stageEnvJson = loadAssetText(QStringLiteral("env/stage_gcp.json"));
    // One program per user session; a title-bar instance belongs to the running one and never
    // counts as a second start.
    if (!titleBarArguments(arguments)) {
        const QString supportDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (!claimSingleInstance(supportDir, arguments)) {
            endProgram(0);
            co_return;
        }
    }
    // Not awaited: main returns once the start-up runs. A failing start-up ends the program.
    startDetached(appMain(std::move(arguments), std::move(brandConfig)), QStringLiteral("The application's start"),
                  [](std::exception_ptr failure) {
                      try {
                          std::rethrow_exception(failure);
                      } catch (const std::exception &error) {
                          std::fprintf(stderr, "Tolvic Desktop could not start: %s\n", error.what());
                      } catch (...) {
                          std::fprintf(stderr, "Tolvic Desktop could not start\n");
                      }
                      endProgram(1);
                  });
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
    QCoro::Task<> starting = runStartup(std::move(arguments), std::move(brandConfig), std::make_shared<ProgramSteps>());
    co_await std::move(starting);
}

} // namespace tolvic
