#pragma once

#include "main/startup.h"

namespace tolvic {

// The program's start-up steps: the root view goes to the host (HostView), which shows it once
// its first frame is drawn; without a host the window shows itself. The root view lives until
// the event loop ends. The screen driver of testing/ runs the program with these steps too.
class ProgramSteps : public StartupSteps {
public:
    using StartupSteps::StartupSteps;

    QCoro::Task<> runRootView(AppRoute initialRoute) override;
};

} // namespace tolvic
