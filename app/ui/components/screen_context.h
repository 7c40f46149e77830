#pragma once

#include <QString>

namespace tolvic {

class Clock;

// The clock of the screens' timers and times: the Clock registered in the service registry when
// there is one (tests register a manual clock), else the system clock.
Clock &screenClock();
// The signed-in user's id (Prefs), empty when nobody is signed in.
QString signedInUserId();

} // namespace tolvic
