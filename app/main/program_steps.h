#pragma once

#include "main/startup.h"

namespace tolvic {

// The program's start-up steps: the root view is made while the media library's check runs and
// goes to the host (HostView) once the check has passed; the host shows it once its first frame
// is drawn; without a host the window shows itself. The root view lives until
// the event loop ends. The screen driver of testing/ runs the program with these steps too.
class ProgramSteps : public StartupSteps {
public:
    using StartupSteps::StartupSteps;

    QCoro::Task<> runRootView(AppRoute initialRoute) override;

protected:
    // Whether the conversations get the face-enrolment gate: off only in test programs whose
    // flows are not about faces.
    virtual bool faceEnrollmentGate() const { return true; }
};

} // namespace tolvic
