#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvic::host {

// The application's entry function as the host calls it: the program's arguments after its name,
// as UTF-8 texts. It presents its root window through HostView.
using ApplicationEntry = std::function<QCoro::Task<>(std::vector<std::string> arguments)>;

} // namespace tolvic::host
