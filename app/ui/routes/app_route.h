#pragma once

#include <QString>

#include <optional>

namespace tolvic {

// The screens, in this order; a route's name is "/" followed by the value's name.
enum class AppRoute { login, forgotPasswordEmail, forgotPasswordCode, forgotPasswordPasswords, messages, contacts, settings };

QString routeName(AppRoute route);
std::optional<AppRoute> routeFromName(const QString &name);

} // namespace tolvic
