#include "ui/components/screen_context.h"

#include "backend/async/clock.h"
#include "backend/prefs.h"
#include "backend/service_registry.h"

namespace tolvic {

Clock &screenClock()
{
    if (const auto clock = ServiceRegistry::instance().tryFind<Clock>())
        return *clock;
    return Clock::system();
}

QString signedInUserId()
{
    try {
        return Prefs::loggedInUserId().value_or(QString());
    } catch (...) {
        // Preferences not opened yet: nobody is signed in.
        return QString();
    }
}

} // namespace tolvic
