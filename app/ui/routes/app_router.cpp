/*
 * Keeps the stack of open screens, each entry with its route, argument, view model and unbind
 * function. Opening goes through activate(), which pushes the entry, binds the route and takes the
 * view model; leaving goes through closeEntry(), which closes the view model and then unbinds. The
 * pages follow the signals pushed, replaced and popped, sent after the stack has changed, so a
 * handler already sees the new current route.
 */
#include "ui/routes/app_router.h"

#include "backend/logger.h"
#include "ui/components/view_model.h"
#include "ui/components/view_model_factory.h"
#include "ui/contacts/contacts_bindings.h"
#include "ui/contacts/contacts_view_model.h"
#include "ui/account/forgot_password_view_model.h"
#include "ui/account/forgot_password_code_view_model.h"
#include "ui/account/forgot_password_new_password_view_model.h"
#include "ui/account/login_bindings.h"
#include "ui/account/login_view_model.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/messages/messages_bindings.h"
#include "ui/settings/settings_bindings.h"
#include "ui/settings/settings_view_model.h"

#include <QJSEngine>

namespace tolvic {

namespace {

// Fits bindings whose dependencies() and unbind() are both static functions, as it stores their
// plain addresses.
template<typename Bindings, typename ViewModelType>
AppRouter::RouteBinding bindingOf()
{
    return AppRouter::RouteBinding{&Bindings::dependencies,
                                   [] { return std::static_pointer_cast<QObject>(takeViewModel<ViewModelType>()); }, &Bindings::unbind};
}

} // namespace

AppRouter::RouteTable AppRouter::appRoutes(bool faceEnrollmentGate)
{
    RouteTable routes;
    routes[QStringLiteral("/login")] = bindingOf<LoginBindings, LoginViewModel>();
    routes[QStringLiteral("/forgotPasswordEmail")] = bindingOf<ForgotPasswordBindings, ForgotPasswordViewModel>();
    routes[QStringLiteral("/forgotPasswordCode")] = bindingOf<ForgotPasswordCodeBindings, ForgotPasswordCodeViewModel>();
    routes[QStringLiteral("/forgotPasswordPasswords")] = bindingOf<ForgotPasswordNewPasswordBindings, ForgotPasswordNewPasswordViewModel>();
    // dependencies() is a member function here and reads the flag, so the lambda carries its own
    // copy of the struct for each time the route is opened.
    const MessagesBindings messages{faceEnrollmentGate};
    routes[QStringLiteral("/messages")] =
        RouteBinding{[messages] { messages.dependencies(); },
                     [] { return std::static_pointer_cast<QObject>(takeViewModel<ConversationsViewModel>()); }, &MessagesBindings::unbind};
    routes[QStringLiteral("/contacts")] = bindingOf<ContactsBindings, ContactsViewModel>();
    routes[QStringLiteral("/settings")] = bindingOf<SettingsBindings, SettingsViewModel>();
    return routes;
}

AppRouter::AppRouter(RouteTable routes, QObject *parent)
    : QObject(parent)
    , m_routes(std::move(routes))
{
}

AppRouter::~AppRouter()
{
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        closeEntry(*it);
}

bool AppRouter::hasCurrentView() const
{
    return m_viewAttached;
}

QString AppRouter::currentRoute() const
{
    return m_entries.empty() ? QString() : m_entries.back().route;
}

void AppRouter::closeEntry(Entry &entry)
{
    // The cast gives null for an entry without a view model, such as one whose binding failed;
    // such an entry is only unbound.
    if (auto *viewModel = qobject_cast<ViewModel *>(entry.viewModel.get()))
        viewModel->close();
    if (entry.unbind)
        entry.unbind();
    // A second call for the same entry then skips the unbinding, which could otherwise remove what
    // a newer screen has registered for the same type.
    entry.unbind = nullptr;
}

bool AppRouter::activate(const QString &route, const QVariant &argument)
{
    const auto binding = m_routes.find(route);
    if (binding == m_routes.end()) {
        logger().w(QStringLiteral("No screen for the route ") + route);
        return false;
    }
    // Pushed before bind and take run, so that currentRouteArgument() already gives this route's
    // argument to a factory called by them.
    m_entries.push_back(Entry{route, argument, nullptr, binding->second.unbind});
    try {
        if (binding->second.bind)
            binding->second.bind();
        if (binding->second.take)
            m_entries.back().viewModel = binding->second.take();
        // Pages get it through QML; its life is the entry's, never the collector's.
        if (QObject *viewModel = m_entries.back().viewModel.get())
            QJSEngine::setObjectOwnership(viewModel, QJSEngine::CppOwnership);
    } catch (...) {
        logger().e(QStringLiteral("Unable to open the route ") + route, describeException(std::current_exception()));
        // Unbinds even when the binding itself threw, then drops the entry, so a failed attempt
        // leaves the stack as activate() found it.
        closeEntry(m_entries.back());
        m_entries.pop_back();
        return false;
    }
    return true;
}

void AppRouter::open(const QString &route, const QVariant &argument)
{
    // Only the name is compared: asking for the current route with another argument changes
    // nothing.
    if (route == currentRoute())
        return;
    if (!activate(route, argument))
        return;
    emit pushed(route, m_entries.back().viewModel.get());
    emit currentRouteChanged();
}

void AppRouter::replaceAll(const QString &route, const QVariant &argument)
{
    // Checked before anything is closed, so an unknown name leaves the open screens as they are.
    if (m_routes.find(route) == m_routes.end()) {
        logger().w(QStringLiteral("No screen for the route ") + route);
        return;
    }
    // The old view models are closed and unbound first, so that the new route may bind the same
    // type again, but are released only after the pages have been told to go.
    std::vector<Entry> old;
    // The swap empties the stack, so the new entry will be the only one. With /messages and
    // /settings open, in that order, and /login asked for, /settings is closed first, then
    // /messages, and /login is left alone.
    old.swap(m_entries);
    for (auto it = old.rbegin(); it != old.rend(); ++it)
        closeEntry(*it);
    // The old screens are closed by now and cannot come back: the stack stays empty, which the
    // empty route and the null view model tell the pages.
    if (!activate(route, argument)) {
        emit replaced(QString(), nullptr);
        emit currentRouteChanged();
        return;
    }
    emit replaced(route, m_entries.back().viewModel.get());
    emit currentRouteChanged();
}

void AppRouter::back()
{
    // The bottom screen stays: with a single entry there is nothing to go back to.
    if (m_entries.size() < 2)
        return;
    Entry top = std::move(m_entries.back());
    m_entries.pop_back();
    closeEntry(top);
    emit popped();
    emit currentRouteChanged();
    // `top` releases the view model here, after the page was told to go.
}

QObject *AppRouter::viewModelAt(int index) const
{
    // Index 0 is the oldest screen. A valid index can still give null, when the route has no
    // function to take a view model.
    if (index < 0 || index >= depth())
        return nullptr;
    return m_entries[static_cast<std::size_t>(index)].viewModel.get();
}

void AppRouter::showAndFocusWindow()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

std::optional<QString> AppRouter::getRouteArgument(const QString &key) const
{
    if (m_entries.empty())
        return std::nullopt;
    const QVariant &argument = m_entries.back().argument;
    // Keys exist only in a map; a plain text argument, as /messages reads it, gives nullopt here
    // and is available through currentRouteArgument().
    if (argument.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = argument.toMap();
    const auto it = map.find(key);
    // A key whose value is null counts as absent, while an empty text is returned as a value.
    if (it == map.end() || it->isNull())
        return std::nullopt;
    return it->toString();
}

QVariant AppRouter::currentRouteArgument() const
{
    return m_entries.empty() ? QVariant() : m_entries.back().argument;
}

void AppRouter::setWindow(QWindow *window)
{
    m_window = window;
}

void AppRouter::setViewAttached(bool attached)
{
    m_viewAttached = attached;
}

} // namespace tolvic
