/*
 * Translates between a route and its text by position in kNames, which must therefore keep the
 * order of the enum: messages is value 4 and kNames[4] gives "/messages".
 */
#include "ui/routes/app_route.h"

#include <array>

namespace tolvic {

namespace {

const std::array<const char *, 7> kNames = {
    "login", "forgotPasswordEmail", "forgotPasswordCode", "forgotPasswordPasswords", "messages", "contacts", "settings"};

} // namespace

QString routeName(AppRoute route)
{
    return QLatin1Char('/') + QLatin1String(kNames[static_cast<std::size_t>(route)]);
}

std::optional<AppRoute> routeFromName(const QString &name)
{
    // The match is exact, slash and case included: "messages" gives nullopt.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == QLatin1Char('/') + QLatin1String(kNames[i]))
            return static_cast<AppRoute>(i);
    }
    return std::nullopt;
}

} // namespace tolvic
