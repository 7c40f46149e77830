#include "ui/screens.h"

#include "backend/logger.h"
#include "backend/navigator.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/call/call_view_model.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/routes/app_router.h"
#include "ui/update/update_view_model.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

// The QML modules are static libraries linked into this one.
Q_IMPORT_QML_PLUGIN(Tolvic_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_LoginPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ForgotPasswordPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ForgotPasswordNewPasswordPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ForgotPasswordCodePlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_UpdatePlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_GroupsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_MessagesPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_RoutesPlugin)

namespace tolvic {

void prepareScreens()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

void addScreenImportPaths(QQmlEngine &engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/tolvic/icons/tolvic-desktop-%1.png").arg(size), QSize(size, size));
    return icon;
}

RootView startRootView(AppRoute initialRoute, bool show)
{
    prepareScreens();
    // The "Messages" badge counts the unread messages of the sign-in running when a bar appears.
    BottomNavigationModel::setCountSource(BottomNavigationModel::watchingCount([]() -> std::optional<CountQuery> {
        const auto conversations = ServiceRegistry::instance().tryFind<ConversationRepository>();
        if (!conversations)
            return std::nullopt;
        return conversations->fetchTotalUnreadMessages();
    }));
    RootView view;
    view.router = std::shared_ptr<AppRouter>(new AppRouter(), [](AppRouter *router) { router->deleteLater(); });
    auto &registry = ServiceRegistry::instance();
    registry.put<ScreenNavigator>(view.router);
    registry.put<Navigator>(view.router);

    view.engine = std::make_unique<QQmlApplicationEngine>();
    addScreenImportPaths(*view.engine);
    QVariantMap properties;
    properties.insert(QStringLiteral("router"), QVariant::fromValue(view.router.get()));
    properties.insert(QStringLiteral("updateViewModel"), QVariant::fromValue(registry.tryFind<UpdateViewModel>().get()));
    properties.insert(QStringLiteral("callViewModel"), QVariant::fromValue(registry.tryFind<CallViewModel>().get()));
    properties.insert(QStringLiteral("startVisible"), show);
    view.engine->setInitialProperties(properties);
    view.engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvic/Routes/RootView.qml")));
    const auto roots = view.engine->rootObjects();
    if (roots.isEmpty()) {
        logger().e(QStringLiteral("The root view could not be created"));
        return view;
    }
    view.window = qobject_cast<QQuickWindow *>(roots.first());
    if (view.window) {
        const QIcon icon = applicationIcon();
        if (QGuiApplication::windowIcon().isNull())
            QGuiApplication::setWindowIcon(icon);
        view.window->setIcon(icon);
    }
    view.router->setWindow(view.window);
    view.router->setViewAttached(true);
    view.router->replaceAll(routeName(initialRoute));
    return view;
}

} // namespace tolvic
