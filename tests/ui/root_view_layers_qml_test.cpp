// The application's root view for a signed-in user (a real database), driven through its window:
// what lies above what. A toast raised by a dialog shows above that dialog while it is open (the
// member limit of Create Group and of Add Members, a picked file that is no picture, "Use geofence"
// with no place); the forced-update screen lies above everything, dialogs included, and nothing
// under it sends a read receipt until it goes.
#include "backend/repository/messages/saved_geofence_repository.h"
#include "backend/service_registry.h"
#include "backend/update/update_repository.h"
#include "qml_harness.h"
#include "screen_world.h"
#include "support/run_task.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/toast_host.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"
#include "user_actions.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
using test::click;
using test::findNamed;

const QString kMe = QStringLiteral("me"); // test::ScreenWorld::kMe
const QString kFullGroup = QStringLiteral("g-full");
const QString kChat = QStringLiteral("c-ann");
// Contacts besides ann: 24 of them in the full group (25 members with me), two outside it.
constexpr int kContacts = 26;

QString contact(int i)
{
    return QStringLiteral("u%1").arg(i, 2, 10, QChar(u'0'));
}
QString contactName(int i)
{
    return QStringLiteral("User%1 Test").arg(i, 2, 10, QChar(u'0'));
}

class NoSavedGeofences : public SavedGeofenceRepository {
public:
    QCoro::Task<QList<SavedGeofence>> getSavedGeofences() override { co_return QList<SavedGeofence>(); }
    QCoro::Task<> saveGeofence(QString, PayloadGeofence) override { co_return; }
};

struct Updates : UpdateRepository {
    std::optional<UpdateInfo> next;
    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override
    {
        std::optional<UpdateInfo> info = next;
        co_return info;
    }
};

// How far apart two colours are, channel by channel.
int colourDistance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

class RootViewLayersTest : public ::testing::Test {
protected:
    RootViewLayersTest()
    {
        const QDateTime day = test::localTime(2026, 3, 9, 9, 0);
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        QStringList members{kMe};
        for (int i = 0; i < kContacts; ++i) {
            world.addUser(contact(i), QStringLiteral("User%1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("Test"));
            if (i < 24)
                members << contact(i);
        }
        world.addConversation(kFullGroup, ConversationType::group, QStringLiteral("Full crew"), members, day.addSecs(-60));
        test::runSync(world.session.database->execute(
            Query(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE conversation_id = ? AND user_id = ?"), kFullGroup, kMe)));
        world.addConversation(kChat, ConversationType::oneToOne, std::nullopt, {kMe, QStringLiteral("ann")}, day);
        Seeded unread;
        unread.id = QStringLiteral("unread");
        unread.conversationId = kChat;
        unread.senderId = QStringLiteral("ann");
        unread.createdAt = day;
        unread.text = QStringLiteral("are you there?");
        world.addMessage(unread);

        auto &registry = ServiceRegistry::instance();
        registry.put<SavedGeofenceRepository>(std::make_shared<NoSavedGeofences>());
        registry.put<UpdateRepository>(updates);
        updateViewModel = std::make_shared<UpdateViewModel>(
            updates, world.clock, UpdateViewModel::DismissedVersionStore{[] { return std::optional<QString>(); }, [](QString) {}});
        registry.put<UpdateViewModel>(updateViewModel);
    }

    ~RootViewLayersTest() override
    {
        // The window draws once more without the conversation before it goes: Qt 6.4 drops the
        // textures of the composer's tinted icons only in a frame after their items were deleted.
        if (view.router && view.window) {
            view.router->replaceAll(QStringLiteral("/messages"));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            int frames = 0;
            const QMetaObject::Connection counting =
                QObject::connect(view.window, &QQuickWindow::frameSwapped, view.window, [&frames] { ++frames; });
            test::processEventsUntil(
                [&] {
                    view.window->requestUpdate();
                    return frames >= 2;
                },
                20000);
            QObject::disconnect(counting);
        }
        view.engine.reset();
        view.router.reset();
        auto &registry = ServiceRegistry::instance();
        registry.remove<ScreenNavigator>();
        registry.remove<Navigator>();
        registry.remove<UpdateViewModel>();
        registry.remove<UpdateRepository>();
        registry.remove<SavedGeofenceRepository>();
        test::drainEvents();
    }

    void start()
    {
        view = startRootView(AppRoute::messages, true, false);
        ASSERT_NE(view.window, nullptr);
        view.window->resize(1280, 720);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.window));
        host = view.window->findChild<ToastHost *>();
        ASSERT_NE(host, nullptr);
        // Toasts stay until the test has looked at them, however slow the machine.
        host->setAutoCloseMs(10 * 60 * 1000);
    }

    QQuickItem *content() const { return view.window->contentItem(); }

    bool waitUntil(const std::function<bool()> &done, int timeoutMs = 60000)
    {
        return test::processEventsUntil(
            [&] {
                test::settle(view.window);
                return done();
            },
            timeoutMs);
    }

    // Whether the dialog that holds the item of that object name has opened (while it comes in, it
    // takes no clicks).
    bool dialogOpenedAround(const QString &name)
    {
        for (QQuickItem *item = findNamed(content(), name); item != nullptr; item = item->parentItem()) {
            if (item->inherits("QQuickPopupItem"))
                return item->parent() != nullptr && item->parent()->property("opened").toBool();
        }
        return false;
    }

    // The shown toast that says `message`.
    QQuickItem *toastSaying(const QString &message)
    {
        for (QQuickItem *item : test::allNamed(content(), QStringLiteral("toast"))) {
            if (item->property("message").toString() == message)
                return item;
        }
        return nullptr;
    }

    // Empty when the toast saying `message` is drawn on top in the window's picture: its card's
    // own colour along its left margin (beside the icon), not a dialog or a scrim over it.
    // Otherwise what was seen.
    QString drawnOnTop(const QString &message)
    {
        QQuickItem *toast = toastSaying(message);
        if (toast == nullptr)
            return QStringLiteral("no toast says \"%1\"").arg(message);
        QQuickItem *card = findNamed(toast, QStringLiteral("toastCard"));
        if (card == nullptr)
            return QStringLiteral("the toast has no card");
        test::settle(view.window);
        const QImage picture = view.window->grabWindow();
        const QColor own = card->property("color").value<QColor>();
        const QRectF area = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        const qreal scale = picture.devicePixelRatio();
        for (const qreal down : {0.3, 0.5, 0.7}) {
            const QPoint at = (QPointF(area.left() + 6, area.top() + area.height() * down) * scale).toPoint();
            if (!picture.rect().contains(at))
                return QStringLiteral("the card lies outside the window");
            const QColor seen = picture.pixelColor(at);
            if (colourDistance(seen, own) > 6)
                return QStringLiteral("at (%1, %2) the window shows %3, the card is %4")
                    .arg(at.x())
                    .arg(at.y())
                    .arg(seen.name(), own.name());
        }
        return QString();
    }

    // Answers the open file dialog as a user does: Ctrl+L shows its location field, the path is
    // typed into it, Return.
    void chooseFile(const QString &path)
    {
        QQuickItem *dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (QQuickItem *item : test::allItems(content())) {
                QObject *popup = item->inherits("QQuickPopupItem") ? item->parent() : nullptr;
                if (popup && popup->inherits("QQuickFileDialogImpl") && popup->property("opened").toBool())
                    dialog = item;
            }
            return dialog != nullptr;
        }));
        QQuickItem *location = nullptr;
        for (QQuickItem *item : test::allItems(dialog)) {
            if (item->inherits("QQuickFolderBreadcrumbBar"))
                location = item->property("textField").value<QQuickItem *>();
        }
        ASSERT_NE(location, nullptr);
        if (!location->isVisible())
            QTest::keyClick(view.window, Qt::Key_L, Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return location->isVisible() && location->hasActiveFocus(); }));
        QTest::keyClick(view.window, Qt::Key_A, Qt::ControlModifier);
        for (QChar c : path)
            QTest::keyClick(view.window, c.toLatin1());
        QTest::keyClick(view.window, Qt::Key_Return);
    }

    test::ScreenWorld world;
    std::shared_ptr<Updates> updates = std::make_shared<Updates>();
    std::shared_ptr<UpdateViewModel> updateViewModel;
    RootView view;
    ToastHost *host = nullptr;
};

TEST_F(RootViewLayersTest, ADialogsToastShowsAboveItWhileItIsOpen)
{
    start();
    ASSERT_FALSE(HasFatalFailure());

    // Create Group: a 26th contact ticked is refused with the toast, over the open dialog.
    click(findNamed(content(), QStringLiteral("newConversationButton")));
    test::chooseNamed(view.window, QStringLiteral("createGroupButton"));
    ASSERT_TRUE(waitUntil([&] { return dialogOpenedAround(QStringLiteral("createGroupList")); }));
    QQuickItem *list = findNamed(findNamed(content(), QStringLiteral("createGroupList")), QStringLiteral("groupedList"));
    ASSERT_NE(list, nullptr);
    const auto tileOf = [&](const QString &fullName) {
        return findNamed(content(), QStringLiteral("userTile"), [&](QQuickItem *tile) { return tile->property("fullName") == fullName; });
    };
    for (int i = 0; i < kContacts; ++i) {
        // Row 0 is ann's (her letter comes first); the list brings each row into view before the click.
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i + 1), Q_ARG(int, 3 /* Visible */));
        ASSERT_TRUE(waitUntil([&] { return tileOf(contactName(i)) != nullptr; })) << qPrintable(contactName(i));
        click(tileOf(contactName(i)));
        // The tick shows (its row is drawn anew) before the next row is looked for.
        if (i < 25)
            ASSERT_TRUE(waitUntil([&] { return tileOf(contactName(i)) && tileOf(contactName(i))->property("isChecked").toBool(); }))
                << qPrintable(contactName(i));
    }
    const QString limit = QStringLiteral("Cannot add more than 25 members to a group");
    ASSERT_TRUE(waitUntil([&] { return toastSaying(limit) != nullptr; }));
    EXPECT_TRUE(findNamed(content(), QStringLiteral("createGroupList")) != nullptr) << "the dialog stays open";
    EXPECT_EQ(drawnOnTop(limit), QString()) << "Create Group";
    // A click on the toast's close button closes the toast and leaves the dialog open.
    click(findNamed(toastSaying(limit), QStringLiteral("toastClose")));
    ASSERT_TRUE(waitUntil([&] { return toastSaying(limit) == nullptr; }));
    EXPECT_TRUE(findNamed(content(), QStringLiteral("createGroupList")) != nullptr) << "the dialog stays open";
    // A text file named like a picture is no picture, and the dialog says so.
    QTemporaryDir files;
    const QString notPicture = files.filePath(QStringLiteral("holiday.png"));
    {
        QFile file(notPicture);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("these are my notes, not a picture\n");
    }
    click(findNamed(content(), QStringLiteral("selectImageButton")));
    chooseFile(notPicture);
    ASSERT_FALSE(HasFatalFailure());
    const QString unreadable = QStringLiteral("Unable to select image.");
    ASSERT_TRUE(waitUntil([&] { return toastSaying(unreadable) != nullptr; }));
    EXPECT_TRUE(findNamed(content(), QStringLiteral("createGroupList")) != nullptr) << "the dialog stays open";
    EXPECT_EQ(drawnOnTop(unreadable), QString()) << "Create Group";
    click(findNamed(toastSaying(unreadable), QStringLiteral("toastClose")));
    ASSERT_TRUE(waitUntil([&] { return toastSaying(unreadable) == nullptr; }));
    click(findNamed(content(), QStringLiteral("closeButton")));
    ASSERT_TRUE(waitUntil([&] { return !test::popupShown(view.window); }));

    // Add Members of a group of 25: any contact ticked is refused, over the open dialog.
    view.router->replaceAll(QStringLiteral("/messages"), kFullGroup);
    ASSERT_TRUE(waitUntil([&] { return findNamed(content(), QStringLiteral("conversationOptionsButton")) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return findNamed(content(), QStringLiteral("conversationOptionsButton"))->isEnabled(); }));
    click(findNamed(content(), QStringLiteral("conversationOptionsButton")));
    test::choose(view.window, QStringLiteral("Group Info"), QAccessible::MenuItem);
    test::chooseNamed(view.window, QStringLiteral("addMembersButton"));
    test::chooseNamed(view.window, QStringLiteral("candidateCheckBox"));
    ASSERT_TRUE(waitUntil([&] { return toastSaying(limit) != nullptr; }));
    EXPECT_TRUE(findNamed(content(), QStringLiteral("addMembersList")) != nullptr) << "the dialog stays open";
    EXPECT_EQ(drawnOnTop(limit), QString()) << "Add Members";
    click(findNamed(content(), QStringLiteral("addMembersCancelButton")));
    ASSERT_TRUE(waitUntil([&] { return findNamed(content(), QStringLiteral("addMembersList")) == nullptr; }));

    // Edit group: the same file, and the same answer.
    click(findNamed(content(), QStringLiteral("editGroupButton")));
    test::chooseNamed(view.window, QStringLiteral("changeAvatarButton"));
    chooseFile(notPicture);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return toastSaying(unreadable) != nullptr; }));
    EXPECT_TRUE(findNamed(content(), QStringLiteral("editGroupNameField")) != nullptr) << "the dialog stays open";
    EXPECT_EQ(drawnOnTop(unreadable), QString()) << "Edit group";
    click(findNamed(content(), QStringLiteral("editCancelButton")));
    ASSERT_TRUE(waitUntil([&] { return findNamed(content(), QStringLiteral("editGroupNameField")) == nullptr; }));
    click(findNamed(content(), QStringLiteral("closeButton")));
    ASSERT_TRUE(waitUntil([&] { return !test::popupShown(view.window); }));

    // Geofence: "Use geofence" with no place chosen says so and stays open.
    click(findNamed(content(), QStringLiteral("geofenceButton")));
    test::chooseNamed(view.window, QStringLiteral("useGeofenceButton"));
    const QString noPlace = QStringLiteral("Please select a location first.");
    ASSERT_TRUE(waitUntil([&] { return toastSaying(noPlace) != nullptr; }));
    EXPECT_TRUE(findNamed(content(), QStringLiteral("geofenceOverlay")) != nullptr) << "the dialog stays open";
    EXPECT_EQ(drawnOnTop(noPlace), QString()) << "Geofence";
}

// A notification opens its conversation as the forced-update screen covers the window (the
// notification's click replaces the routes by the conversation, as here): its rows are built
// under the screen but send no read receipt; they do once the screen goes. The screen lies over
// an open dialog too.
TEST_F(RootViewLayersTest, NothingUnderTheForcedUpdateScreenIsMarkedRead)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    click(findNamed(content(), QStringLiteral("newConversationButton")));
    ASSERT_TRUE(waitUntil([&] { return findNamed(content(), QStringLiteral("createGroupButton")) != nullptr; }));

    updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), true};
    test::runSync(updateViewModel->checkForUpdate());
    QQuickItem *forced = test::findAnyNamed(content(), QStringLiteral("forceUpdateScreen"));
    ASSERT_NE(forced, nullptr);
    ASSERT_TRUE(waitUntil([&] { return forced->isVisible(); }));
    {
        // Beside its card the window shows the screen's own colour, not a dialog's scrim over it.
        test::settle(view.window);
        const QImage picture = view.window->grabWindow();
        const QColor seen = picture.pixelColor((QPointF(12, 12) * picture.devicePixelRatio()).toPoint());
        const QColor own = forced->property("color").value<QColor>();
        EXPECT_LE(colourDistance(seen, own), 6) << qPrintable(seen.name()) << " instead of " << qPrintable(own.name());
    }

    view.router->replaceAll(QStringLiteral("/messages"), kChat);
    // The message's text and the composer come by reads of their own (the row's text; the
    // conversation and its other member), in no set order.
    ASSERT_TRUE(waitUntil([&] {
        return test::shows(content(), QStringLiteral("are you there?")) && findNamed(content(), QStringLiteral("composerField")) != nullptr;
    }));
    test::drainEvents(20);
    EXPECT_TRUE(world.messages->markedRead.isEmpty()) << qPrintable(world.messages->markedRead.join(u' '));
    // Nor does a key reach it.
    QQuickItem *field = findNamed(content(), QStringLiteral("composerField"));
    ASSERT_NE(field, nullptr);
    QTest::keyClick(view.window, Qt::Key_X);
    test::settle(view.window);
    EXPECT_EQ(field->property("text").toString(), QString());

    // The screen goes (a later check finds no update): the message shown is read now.
    updates->next.reset();
    test::runSync(updateViewModel->checkForUpdate());
    ASSERT_TRUE(waitUntil([&] { return !forced->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return world.messages->markedRead.contains(QStringLiteral("unread")); }));
    EXPECT_EQ(world.messages->markedRead.count(QStringLiteral("unread")), 1);
}

} // namespace
} // namespace tolvic
