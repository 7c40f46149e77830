#pragma once

#include "backend/navigator.h"

#include <QString>
#include <QVariant>

#include <optional>

namespace tolvic {

// The navigation the screens use besides the engine's: open a route on top of the current one,
// and read the current route's arguments. Route arguments are a map of texts or a single text.
class ScreenNavigator : public Navigator {
public:
    // Ignored when `route` is already the current route.
    virtual void open(const QString &route, const QVariant &argument = {}) = 0;
    // The text under `key` when the current route's arguments are a map; none otherwise.
    virtual std::optional<QString> getRouteArgument(const QString &key) const = 0;
    // The current route's argument as it was given (none when there is no route).
    virtual QVariant currentRouteArgument() const = 0;
};

} // namespace tolvic
