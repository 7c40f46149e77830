#pragma once

#include <QString>
#include <QVariant>

namespace tolvic {

// What the engine needs of the screens' navigation; the screens register the implementation.
// Routes are the app's route names ("/login", "/messages", ...).
class Navigator {
public:
    virtual ~Navigator() = default;

    // False early in start-up, before the first screen exists.
    virtual bool hasCurrentView() const = 0;
    virtual QString currentRoute() const = 0;
    // Replaces the whole route stack with `route`.
    virtual void replaceAll(const QString &route, const QVariant &argument = {}) = 0;
    // Shows the main window and gives it the focus.
    virtual void showAndFocusWindow() = 0;
};

} // namespace tolvic
