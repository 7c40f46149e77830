#include "ui/screens.h"

#include "backend/logger.h"
#include "backend/navigator.h"
#include "backend/platform/heap_settings.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/call/call_asset_server.h"
#include "ui/call/call_view_model.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/components/emoji_text.h"
#include "ui/location/map_tile_loader.h"
#include "ui/media/media_playback_coordinator.h"
#include "ui/routes/app_router.h"
#include "ui/update/update_view_model.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <iterator>

// The QML modules are static libraries linked into this one.
Q_IMPORT_QML_PLUGIN(Tolvic_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_UpdatePlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_GroupsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_FacePlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_LocationPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_MediaPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ConversationPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ConversationListPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_ComposerPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_MessagesPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvic_RoutesPlugin)

namespace tolvic {

namespace {

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

// The program's icon, read from the resources at the size asked for each time it is drawn: the
// window system keeps its own copy of each size, so the icon keeps none (its eight sizes take
// 1.4 MiB as pixmaps). A larger picture is scaled down to the size asked, as QIcon does.
class ApplicationIconEngine final : public QIconEngine {
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = bestSide(size);
        return QSize(side, side).scaled(size.boundedTo(QSize(side, side)), Qt::KeepAspectRatio);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        if (size.isEmpty())
            return {};
        QImage picture(QStringLiteral(":/tolvic/icons/tolvic-desktop-%1.png").arg(bestSide(size)));
        if (picture.isNull())
            return {};
        const QSize shown = actualSize(size, mode, state);
        if (picture.size() != shown)
            picture = picture.scaled(shown, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPixmap drawn = QPixmap::fromImage(std::move(picture));
        if (mode == QIcon::Normal)
            return drawn;
        // The disabled, active and selected looks as Qt draws them from the normal picture.
        return QIcon(drawn).pixmap(shown, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        QList<QSize> sizes;
        if (mode != QIcon::Normal || state != QIcon::Off)
            return sizes;
        for (int side : kIconSizes)
            sizes.append(QSize(side, side));
        return sizes;
    }
    QString key() const override { return QStringLiteral("tolvic-application-icon"); }
    QIconEngine *clone() const override { return new ApplicationIconEngine; }
    bool isNull() override { return false; }

private:
    // The smallest picture at least as large as `size`, else the largest.
    static int bestSide(const QSize &size)
    {
        const int wanted = std::max(size.width(), size.height());
        for (int side : kIconSizes) {
            if (side >= wanted)
                return side;
        }
        return kIconSizes[std::size(kIconSizes) - 1];
    }
};

std::function<void()> &afterFirstFrame()
{
    static std::function<void()> action;
    return action;
}

} // namespace

void setAfterRootViewFirstFrame(std::function<void()> action)
{
    afterFirstFrame() = std::move(action);
}

void prepareScreens()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    emoji_text::loadCarriedColourFont(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    emoji_text::preferColourEmoji();
}

void addScreenImportPaths(QQmlEngine &engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QIcon applicationIcon()
{
    return QIcon(new ApplicationIconEngine);
}

RootView startRootView(AppRoute initialRoute, bool show, bool faceEnrollmentGate)
{
    prepareScreens();
    auto &registry = ServiceRegistry::instance();
    // The "Messages" badge counts the unread messages of the sign-in running when a bar appears
    // (kept over sign-outs, as the root view is).
    registry.put(
        std::make_shared<BottomNavigationModel::CountSource>(BottomNavigationModel::watchingCount([]() -> std::optional<CountQuery> {
            const auto conversations = ServiceRegistry::instance().tryFind<ConversationRepository>();
            if (!conversations)
                return std::nullopt;
            return conversations->fetchTotalUnreadMessages();
        })),
        true);
    RootView view;
    view.router = std::shared_ptr<AppRouter>(new AppRouter(AppRouter::appRoutes(faceEnrollmentGate)),
                                             [](AppRouter *router) { router->deleteLater(); });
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
        // The application's icon is the icon of every window without one of its own, this one
        // too; setting both would hand a shown window's icon to the window system twice.
        const QIcon icon = applicationIcon();
        if (QGuiApplication::windowIcon().isNull())
            QGuiApplication::setWindowIcon(icon);
        else
            view.window->setIcon(icon);
        // The first frame is the start's last work: the render thread has made its context, the
        // fonts and the first textures, and the start-up's steps and workers are done.
        auto once = std::make_shared<QMetaObject::Connection>();
        // Behind what else waits for that frame (the host presents the window then).
        *once = QObject::connect(
            view.window, &QQuickWindow::frameSwapped, view.window,
            [once] {
                QObject::disconnect(*once);
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [] {
                        if (afterFirstFrame())
                            afterFirstFrame()();
                        else
                            releaseFreeHeapMemory();
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }
    view.router->setWindow(view.window);
    view.router->setViewAttached(true);
    view.router->replaceAll(routeName(initialRoute));
    return view;
}

void releaseScreensProcessObjects()
{
    MediaPlaybackCoordinator::releaseAll();
    CallAssetServer::stop();
    // No tile is asked for once the transfers under way end.
    MapTileLoader::instance().reset();
}

} // namespace tolvic
