#pragma once

#include "ui/components/screen_navigator.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tolvic {

// The stack of open routes. Opening a route runs its binding (a lazy view-model factory in the
// service registry) and takes the view model for its page; a route that leaves the stack closes
// its view model and removes the registration, so every visit starts fresh. The QML root view
// follows the `pushed`, `popped` and `replaced` signals with a StackView.
class AppRouter : public QObject, public ScreenNavigator {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the root view")
    Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY currentRouteChanged)
    Q_PROPERTY(int depth READ depth NOTIFY currentRouteChanged)

public:
    struct RouteBinding {
        // Registers the lazy factory of the route's view model; may be empty (no view model).
        std::function<void()> bind;
        // Takes the view model from the registry.
        std::function<std::shared_ptr<QObject>()> take;
        std::function<void()> unbind;
    };
    using RouteTable = std::map<QString, RouteBinding>;

    // The routes that have screens; the conversations' view model gets the face-enrolment gate
    // unless `faceEnrollmentGate` is off (test programs whose flows are not about faces).
    static RouteTable appRoutes(bool faceEnrollmentGate = true);

    explicit AppRouter(RouteTable routes = appRoutes(), QObject *parent = nullptr);
    ~AppRouter() override;

    bool hasCurrentView() const override;
    QString currentRoute() const override;
    void replaceAll(const QString &route, const QVariant &argument = {}) override;
    void showAndFocusWindow() override;
    void open(const QString &route, const QVariant &argument = {}) override;
    std::optional<QString> getRouteArgument(const QString &key) const override;
    QVariant currentRouteArgument() const override;

    int depth() const { return static_cast<int>(m_entries.size()); }
    // The back arrow: closes the top route and shows the one below it.
    Q_INVOKABLE void back();
    // The view model of the entry at `index` (0 is the bottom). Not for QML: the router owns it.
    QObject *viewModelAt(int index) const;

    void setWindow(QWindow *window);
    // The root view is up and follows the router.
    void setViewAttached(bool attached);

signals:
    void currentRouteChanged();
    void pushed(const QString &route, QObject *viewModel);
    void popped();
    void replaced(const QString &route, QObject *viewModel);

private:
    struct Entry {
        QString route;
        QVariant argument;
        std::shared_ptr<QObject> viewModel;
        std::function<void()> unbind;
    };
    // Binds and takes the view model of a new top entry; false (entry removed) when it fails.
    bool activate(const QString &route, const QVariant &argument);
    static void closeEntry(Entry &entry);

    RouteTable m_routes;
    std::vector<Entry> m_entries;
    QPointer<QWindow> m_window;
    bool m_viewAttached = false;
};

} // namespace tolvic
