#pragma once

#include "backend/brand_config.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

namespace tolvic {

// The application's program entry, called by the host with its command-line arguments (without
// the program name): loads "env/prod.json" and then "env/stage_gcp.json", builds the brand
// record and starts appMain without waiting for it. A missing asset fails the task.
QCoro::Task<> main(QStringList arguments);

// The same entry for a host that holds its arguments as UTF-8 texts.
QCoro::Task<> mainWithUtf8Arguments(std::vector<std::string> arguments);

// Brings the application up and runs its root view, whose window reaches the host through
// HostView.
QCoro::Task<> appMain(QStringList arguments, BrandConfig brandConfig);

} // namespace tolvic
