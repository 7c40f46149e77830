// The conversation dialogs' QML offscreen over a real database: the new-conversation and
// create-group dialogs opened from the messages screen, and the group information dialog with
// and without admin rights. Every dialog loads without warnings and draws names as plain text.
#include "backend/service_registry.h"
#include "held_toasts.h"
#include "conversation_fakes.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/components/toast_host.h"
#include "ui/groups/create_group_view_model.h"
#include "ui/groups/group_info_view_model.h"
#include "ui/messages/conversations_view_model.h"

#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::click;

const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");

class GroupsScreenTest : public ::testing::Test {
protected:
    GroupsScreenTest()
    {
        conversations = std::make_shared<test::RecordingConversationRepository>(ServiceRegistry::instance().find<ConversationRepository>());
        ServiceRegistry::instance().put<ConversationRepository>(conversations);
        toasts.makeActive();
        ServiceRegistry::instance().remove<BottomNavigationModel::CountSource>();
    }
    ~GroupsScreenTest() override { test::useDarkPalette(std::nullopt); }

    QStringList toastTexts() const
    {
        QStringList out;
        for (int i = 0; i < toasts.rowCount(); ++i)
            out.append(toasts.titleAt(i) + QStringLiteral(": ") + toasts.messageAt(i));
        return out;
    }

    // The newest toast's text; none when no toast is shown.
    QString lastToast() const { return toastTexts().value(toasts.rowCount() - 1); }

    void clearToasts()
    {
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.index(0).data(ToastHost::IdRole).toInt());
    }

    // Items of the whole window (the dialogs live in its overlay).
    static QList<QQuickItem *> everything(test::ScreenUnderTest &screen) { return test::allItems(screen.window()->contentItem()); }
    static QQuickItem *named(test::ScreenUnderTest &screen, const QString &name, const QString &text = QString())
    {
        return test::findNamed(screen.window()->contentItem(), name,
                               [&](QQuickItem *item) { return text.isEmpty() || item->property("text").toString() == text; });
    }
    static QList<QQuickItem *> allNamed(test::ScreenUnderTest &screen, const QString &name)
    {
        return test::allNamed(screen.window()->contentItem(), name);
    }
    static QQuickItem *tileOf(test::ScreenUnderTest &screen, const QString &fullName)
    {
        for (QQuickItem *item : allNamed(screen, QStringLiteral("userTile"))) {
            if (item->property("fullName").toString() == fullName)
                return item;
        }
        return nullptr;
    }
    static void typeInto(test::ScreenUnderTest &screen, QQuickItem *field, const QString &text)
    {
        ASSERT_NE(field, nullptr);
        field->forceActiveFocus();
        for (QChar c : text)
            QTest::keyClick(screen.window(), c.toLatin1());
        test::settle(screen.window());
    }
    static void expectClean(test::ScreenUnderTest &screen, const test::QtWarningCapture &warnings, const QString &what)
    {
        QQuickItem *all = screen.window()->contentItem();
        EXPECT_TRUE(test::richTextItems(all).isEmpty()) << qPrintable(what + test::richTextItems(all).join(u'\n'));
        EXPECT_TRUE(test::controlsWithoutAccessibleName(all).isEmpty())
            << qPrintable(what + test::controlsWithoutAccessibleName(all).join(u'\n'));
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(what + warnings.warnings().join(u'\n'));
    }
    static void waitFor(const std::function<bool()> &done) { ASSERT_TRUE(test::processEventsUntil(done)); }
    // Waits for `done`; when it never comes, the failure says what `seen` found at the end.
    static void waitFor(const std::function<bool()> &done, const std::function<QString()> &seen)
    {
        ASSERT_TRUE(test::processEventsUntil(done)) << qPrintable(seen());
    }
    // The admin toggles in the window, visible or not, with their texts.
    static QString toggles(test::ScreenUnderTest &screen)
    {
        QStringList out;
        for (QQuickItem *item : everything(screen)) {
            if (item->objectName() == QLatin1String("adminToggleButton"))
                out.append(QStringLiteral("\"%1\"%2")
                               .arg(item->property("text").toString(), item->isVisible() ? QString() : QStringLiteral(" (hidden)")));
        }
        return out.isEmpty() ? QStringLiteral("none") : out.join(QStringLiteral(", "));
    }
    // What the dialog around `item` shows: its scale, opacity and whether it is open, or that the
    // item is gone or lies in no dialog.
    static QString dialogState(test::ScreenUnderTest &screen, QQuickItem *item)
    {
        if (!item)
            return QStringLiteral("the button found was deleted; toggles now: ") + toggles(screen);
        QQuickItem *dialog = dialogOf(item);
        if (!dialog)
            return QStringLiteral("the button found lies in no dialog (parent %1); toggles now: %2")
                .arg(item->parentItem() ? QString::fromLatin1(item->parentItem()->metaObject()->className()) : QStringLiteral("none"),
                     toggles(screen));
        QObject *popup = dialog->parent();
        const auto yesNo = [](bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); };
        return QStringLiteral("scale %1, opacity %2, visible %3, opened %4")
            .arg(dialog->scale(), 0, 'g', 17)
            .arg(dialog->opacity(), 0, 'g', 17)
            .arg(yesNo(dialog->isVisible()), yesNo(popup && popup->property("opened").toBool()));
    }
    static QRectF sceneRect(const QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }
    // The dialog (its visual item) that `item` lies in.
    static QQuickItem *dialogOf(QQuickItem *item)
    {
        while (item && !item->inherits("QQuickPopupItem"))
            item = item->parentItem();
        return item;
    }

    test::ScreenWorld world;
    std::shared_ptr<test::RecordingConversationRepository> conversations;
    test::HeldToasts toasts;
};

TEST_F(GroupsScreenTest, NewConversationAndCreateGroupFromTheMessagesScreen)
{
    world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), kHostile);
    for (int i = 0; i < 26; ++i)
        world.addUser(QStringLiteral("u%1").arg(i), QStringLiteral("User%1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("Test"));
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        test::QtWarningCapture warnings;
        conversations->calls.clear();
        clearToasts();
        ConversationsViewModel messages(std::nullopt);
        test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                     {{QStringLiteral("viewModel"), QVariant::fromValue(&messages)}}, QSize(1280, 720));
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());

        click(screen.find(QStringLiteral("newConversationButton")));
        waitFor([&] { return tileOf(screen, QStringLiteral("Bob ") + kHostile) != nullptr; });
        test::settle(screen.window());
        expectClean(screen, warnings, QStringLiteral("new conversation "));
        // A click on a contact opens its conversation and selects it.
        click(tileOf(screen, QStringLiteral("Bob ") + kHostile));
        waitFor([&] { return messages.hasSelection(); });
        EXPECT_EQ(messages.selectedConversationIdText(), QStringLiteral("c-bob"));
        waitFor([&] { return named(screen, QStringLiteral("newConversationList")) == nullptr; });

        // "Create Group" replaces it with the create-group dialog.
        click(screen.find(QStringLiteral("newConversationButton")));
        test::chooseNamed(screen.window(), QStringLiteral("createGroupButton"));
        waitFor(
            [&] { return named(screen, QStringLiteral("createGroupList")) != nullptr && tileOf(screen, QStringLiteral("User00 Test")); });
        waitFor([&] { return named(screen, QStringLiteral("newConversationList")) == nullptr; });
        test::settle(screen.window());
        QQuickItem *createButton = named(screen, QStringLiteral("createButton"));
        ASSERT_NE(createButton, nullptr);
        EXPECT_FALSE(createButton->isEnabled());
        expectClean(screen, warnings, QStringLiteral("create group "));
        {
            // The fields and a row show their keyboard focus (rows below the list's edge are
            // laid out but not drawn: the first one stands for all).
            QStringList unfocused =
                test::controlsWithoutVisibleFocus(screen.window(), named(screen, QStringLiteral("groupNameField"))->parentItem());
            unfocused += test::controlsWithoutVisibleFocus(screen.window(), named(screen, QStringLiteral("createGroupSearch")));
            unfocused += test::controlsWithoutVisibleFocus(screen.window(), tileOf(screen, QStringLiteral("User00 Test")));
            EXPECT_TRUE(unfocused.isEmpty()) << qPrintable(unfocused.join(u'\n'));
        }

        // Ticking through the rows: a 26th shows the toast and stays unticked.
        QQuickItem *list = nullptr;
        for (QQuickItem *item : test::allItems(named(screen, QStringLiteral("createGroupList")))) {
            if (item->objectName() == QStringLiteral("groupedList"))
                list = item;
        }
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < 26; ++i) {
            const QString name = QStringLiteral("User%1 Test").arg(i, 2, 10, QChar(u'0'));
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i + 1), Q_ARG(int, 3 /* Visible */));
            test::settle(screen.window());
            click(tileOf(screen, name));
        }
        test::settle(screen.window());
        EXPECT_EQ(createButton->property("text").toString(), QStringLiteral("Create Group (25)"));
        EXPECT_EQ(lastToast(), QStringLiteral("Error: Cannot add more than 25 members to a group"));
        EXPECT_FALSE(tileOf(screen, QStringLiteral("User25 Test"))->property("isChecked").toBool());
        EXPECT_TRUE(tileOf(screen, QStringLiteral("User24 Test"))->property("isChecked").toBool());

        // A name makes it creatable; creating selects the new group and closes the dialog.
        typeInto(screen, named(screen, QStringLiteral("groupNameField")), QStringLiteral("  Team "));
        EXPECT_TRUE(named(screen, QStringLiteral("groupNameCounter"), QStringLiteral("7/30")) != nullptr);
        EXPECT_TRUE(createButton->isEnabled());
        click(createButton);
        waitFor([&] {
            return messages.selectedConversationIdText() == QStringLiteral("g-new-1")
                   || messages.selectedConversationIdText() == QStringLiteral("g-new-2");
        });
        ASSERT_FALSE(conversations->calls.isEmpty());
        EXPECT_EQ(conversations->calls.last().operation, QStringLiteral("createGroupConversation"));
        EXPECT_EQ(conversations->calls.last().arguments.first(), QStringLiteral("Team"));
        EXPECT_EQ(conversations->calls.last().arguments.size(), 26);
        EXPECT_EQ(lastToast(), QStringLiteral("Success: Group created successfully"));
        waitFor([&] { return named(screen, QStringLiteral("createGroupList")) == nullptr; });
    }
}

TEST_F(GroupsScreenTest, BothDialogsTakeTheirShareOfTheWindowAndKeepClearOfItsEdges)
{
    world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
    const struct {
        QSize window;
        QRectF dialog;
    } cases[] = {
        // Half the width and 90 % of the height, each at least 600 and at most the window's height.
        {QSize(1280, 720), QRectF(320, 36, 640, 648)},
        {QSize(1600, 1000), QRectF(400, 50, 800, 900)},
        {QSize(800, 600), QRectF(100, 24, 600, 552)},
        // A window too small for that: the dialog leaves the window's edges in view.
        {QSize(600, 600), QRectF(24, 24, 552, 552)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.window.width() << "x" << c.window.height());
        ConversationsViewModel messages(std::nullopt);
        test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                     {{QStringLiteral("viewModel"), QVariant::fromValue(&messages)}}, c.window);
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        click(screen.find(QStringLiteral("newConversationButton")));
        // Measured once it has come in (it grows into place).
        const auto opened = [&](const char *inside) {
            QQuickItem *item = named(screen, QString::fromLatin1(inside));
            QQuickItem *dialog = item ? dialogOf(item) : nullptr;
            return dialog && dialog->parent()->property("opened").toBool() ? dialog : nullptr;
        };
        waitFor([&] { return opened("newConversationList") != nullptr; });
        test::settle(screen.window());
        EXPECT_EQ(sceneRect(opened("newConversationList")), c.dialog);
        test::chooseNamed(screen.window(), QStringLiteral("createGroupButton"));
        waitFor([&] { return opened("createGroupList") != nullptr && named(screen, QStringLiteral("newConversationList")) == nullptr; });
        test::settle(screen.window());
        EXPECT_EQ(sceneRect(opened("createGroupList")), c.dialog);
    }
}

class GroupInfoScreenTest : public GroupsScreenTest {
protected:
    GroupInfoScreenTest()
    {
        world.addUser(QStringLiteral("bob"), kHostile, QStringLiteral("Brown"));
        world.addUser(QStringLiteral("carol"), QStringLiteral("Carol"), QStringLiteral("Cole"));
        world.addConversation(QStringLiteral("g1"), ConversationType::group, kHostile,
                              {test::ScreenWorld::kMe, QStringLiteral("bob"), QStringLiteral("carol")}, test::localTime(2026, 3, 1, 8, 0));
        world.rows(Query(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE conversation_id = 'g1' AND user_id = 'me'")));
        host = dir.filePath(QStringLiteral("Host.qml"));
        QFile file(host);
        file.open(QIODevice::WriteOnly);
        file.write("import QtQuick\nimport Tolvic.Groups\nItem {\n"
                   "    GroupInfoOverlay { id: dialog; objectName: \"groupInfo\"; conversationId: \"g1\" }\n"
                   "    Timer { interval: 0; running: true; onTriggered: dialog.open() }\n}\n");
    }

    QTemporaryDir dir;
    QString host;
};

TEST_F(GroupInfoScreenTest, AnAdminManagesOthersButNotThemselves)
{
    for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
        test::QtWarningCapture warnings;
        conversations->calls.clear();
        clearToasts();
        test::ScreenUnderTest screen(QUrl::fromLocalFile(host).toString(), {}, size);
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        waitFor([&] { return allNamed(screen, QStringLiteral("adminToggleButton")).size() == 2; });
        test::settle(screen.window());
        EXPECT_NE(named(screen, QStringLiteral("groupTitle"), kHostile), nullptr);
        EXPECT_NE(named(screen, QStringLiteral("memberCount"), QStringLiteral("3 members")), nullptr);
        EXPECT_NE(named(screen, QStringLiteral("addMembersButton")), nullptr);
        EXPECT_NE(named(screen, QStringLiteral("editGroupButton")), nullptr);
        // The header's title shows whole, clear of the buttons beside it (in a narrow dialog
        // "Add members" shows its icon alone).
        QQuickItem *title = named(screen, QStringLiteral("groupInfoTitle"));
        ASSERT_NE(title, nullptr);
        EXPECT_FALSE(title->property("truncated").toBool()) << size.width();
        EXPECT_LE(sceneRect(title).left() + title->property("contentWidth").toReal(),
                  sceneRect(named(screen, QStringLiteral("addMembersButton"))).left())
            << size.width();
        EXPECT_EQ(named(screen, QStringLiteral("addMembersButton"))->property("text").toString(), QStringLiteral("Add members"));
        // My own row: the badge and no buttons; the two others each offer both.
        EXPECT_EQ(allNamed(screen, QStringLiteral("adminBadge")).size(), 1);
        EXPECT_EQ(allNamed(screen, QStringLiteral("removeMemberButton")).size(), 2);
        expectClean(screen, warnings, QStringLiteral("group info "));
        // Tab reaches the two header buttons, the close button and each other member's two
        // buttons; each shows its keyboard focus.
        EXPECT_EQ(test::tabReachableItems(screen.window()->contentItem()).size(), 7u);
        const QStringList unfocused = test::controlsWithoutVisibleFocus(screen.window(), screen.window()->contentItem());
        EXPECT_TRUE(unfocused.isEmpty()) << qPrintable(unfocused.join(u'\n'));

        // Remove asks first; a click outside (once the question has come in) answers no.
        click(allNamed(screen, QStringLiteral("removeMemberButton")).first());
        waitFor([&] {
            QQuickItem *confirm = named(screen, QStringLiteral("removeConfirmButton"));
            return confirm != nullptr && test::popupsAround(confirm).value(0)->property("opened").toBool();
        });
        EXPECT_TRUE(test::shows(screen.window()->contentItem(), QStringLiteral(" from this group?")));
        QTest::mouseClick(screen.window(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
        test::settle(screen.window());
        waitFor([&] { return named(screen, QStringLiteral("removeConfirmButton")) == nullptr; });
        EXPECT_TRUE(conversations->calls.isEmpty());

        click(allNamed(screen, QStringLiteral("removeMemberButton")).first());
        test::chooseNamed(screen.window(), QStringLiteral("removeConfirmButton"));
        waitFor([&] { return !conversations->calls.isEmpty(); });
        EXPECT_EQ(conversations->calls[0].operation, QStringLiteral("removeGroupParticipants"));
        waitFor([&] { return toasts.rowCount() > 0; });
        EXPECT_EQ(lastToast(), QStringLiteral("Success: Member removed."));

        // "Make admin" needs no confirmation.
        click(allNamed(screen, QStringLiteral("adminToggleButton")).first());
        waitFor([&] { return conversations->calls.size() == 2; });
        EXPECT_EQ(conversations->calls[1].operation, QStringLiteral("makeGroupAdmin"));
    }
}

// Another admin's row holds the badge, "Remove admin" and "Remove" in reading order: on one line,
// right-aligned, where they fit (the wide window), and line by line downwards where they do not
// (the narrow one), never a later control above or left of an earlier one on its line.
TEST_F(GroupInfoScreenTest, AnotherAdminsRowReadsBadgeRoleButtonRemoveInOrder)
{
    world.rows(Query(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE conversation_id = 'g1' AND user_id = 'bob'")));
    struct Case {
        QSize window;
        bool oneLine;
    };
    for (const Case &c : {Case{QSize(1280, 720), true}, Case{QSize(600, 600), false}}) {
        SCOPED_TRACE(c.window.width());
        test::ScreenUnderTest screen(QUrl::fromLocalFile(host).toString(), {}, c.window);
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        QQuickItem *role = nullptr;
        ASSERT_NO_FATAL_FAILURE(waitFor(
            [&] {
                role = named(screen, QStringLiteral("adminToggleButton"), QStringLiteral("Remove admin"));
                return role != nullptr;
            },
            [&] { return QStringLiteral("no \"Remove admin\" button; toggles: ") + toggles(screen); }));
        // The dialog has come in (its opening transition has ended). Its scale is not waited for:
        // the popup ignores a scale change too small for a fuzzy comparison, so when a frame
        // lands a millisecond before the grow-in's end, the final step to 1 is dropped and the
        // scale stays a hair under 1 (0.9999999999998) for good. Hence, too, the parts are
        // measured in the dialog's own coordinates, which its scale does not touch.
        QPointer<QQuickItem> found(role);
        ASSERT_NO_FATAL_FAILURE(waitFor(
            [&] {
                QQuickItem *dialog = found ? dialogOf(found) : nullptr;
                return dialog && dialog->parent() && dialog->parent()->property("opened").toBool();
            },
            [&] { return QStringLiteral("the dialog has not come in: ") + dialogState(screen, found); }));
        test::settle(screen.window());
        ASSERT_FALSE(found.isNull()) << "the \"Remove admin\" button went away; toggles now: " << qPrintable(toggles(screen));
        QQuickItem *dialog = dialogOf(found);
        ASSERT_NE(dialog, nullptr) << qPrintable(dialogState(screen, found));
        const auto inDialog = [dialog](const QQuickItem *item) {
            return item->mapRectToItem(dialog, QRectF(0, 0, item->width(), item->height()));
        };
        QQuickItem *trailing = found->parentItem();
        ASSERT_NE(trailing, nullptr);
        QQuickItem *badge = nullptr;
        QQuickItem *remove = nullptr;
        for (QQuickItem *child : trailing->childItems()) {
            if (child->objectName() == QLatin1String("adminBadge"))
                badge = child;
            if (child->objectName() == QLatin1String("removeMemberButton"))
                remove = child;
        }
        ASSERT_NE(badge, nullptr);
        ASSERT_NE(remove, nullptr);
        ASSERT_TRUE(badge->isVisible() && remove->isVisible());
        const QRectF shown[] = {inDialog(badge), inDialog(found), inDialog(remove)};
        // Within half a pixel: the row's layout places its parts on whole pixels.
        const QRectF area = inDialog(trailing);
        const QRectF rowArea = inDialog(trailing->parentItem()).adjusted(-0.5, -0.5, 0.5, 0.5);
        for (const QRectF &rect : shown) {
            EXPECT_TRUE(area.adjusted(-0.5, -0.5, 0.5, 0.5).contains(rect))
                << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
            EXPECT_TRUE(rowArea.contains(rect)) << rect.x() << "," << rect.y() << " in " << rowArea.x() << "," << rowArea.y() << " "
                                                << rowArea.width() << "x" << rowArea.height();
        }
        // Every line ends at the right edge; each control after the first either follows on its
        // line, 8 to the right, or starts a line 4 or more below the one before.
        EXPECT_DOUBLE_EQ(shown[2].right(), area.right());
        int lines = 1;
        for (int i = 1; i < 3; ++i) {
            const QRectF &before = shown[i - 1];
            const QRectF &now = shown[i];
            if (qAbs(now.center().y() - before.center().y()) < 0.5) {
                EXPECT_DOUBLE_EQ(now.left(), before.right() + 8) << i;
            } else {
                ++lines;
                EXPECT_GE(now.top(), before.bottom() + 4 - 0.01) << i;
                EXPECT_DOUBLE_EQ(before.right(), area.right()) << i;
            }
        }
        if (c.oneLine)
            EXPECT_EQ(lines, 1);
        else
            EXPECT_GT(lines, 1);
    }
}

// A group that is gone says so under the header, and keeps saying so when the (empty) member
// list is delivered again.
TEST_F(GroupInfoScreenTest, AGroupThatIsGoneSaysSoWhateverAnswersLast)
{
    const QString missingHost = dir.filePath(QStringLiteral("Missing.qml"));
    QFile file(missingHost);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("import QtQuick\nimport Tolvic.Groups\nItem {\n"
               "    GroupInfoOverlay { id: dialog; conversationId: \"nowhere\" }\n"
               "    Timer { interval: 0; running: true; onTriggered: dialog.open() }\n}\n");
    file.close();
    test::ScreenUnderTest screen(QUrl::fromLocalFile(missingHost).toString(), {}, QSize(1280, 720));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    const auto seen = [&] {
        QQuickItem *error = named(screen, QStringLiteral("groupError"));
        auto *list = screen.window()->contentItem()->findChild<QQuickItem *>(QStringLiteral("memberList"));
        return QStringLiteral("error shown: %1; \"No members found.\" shown: %2; members settled: %3")
            .arg(error ? QStringLiteral("\"%1\"").arg(error->property("text").toString()) : QStringLiteral("none"),
                 test::shows(screen.window()->contentItem(), QStringLiteral("No members found.")) ? QStringLiteral("yes")
                                                                                                  : QStringLiteral("no"),
                 list && list->property("model").value<QObject *>()
                         && !list->property("model").value<QObject *>()->property("updating").toBool()
                     ? QStringLiteral("yes")
                     : QStringLiteral("no"));
    };
    const auto saysGone = [&] {
        return named(screen, QStringLiteral("groupError"), QStringLiteral("Group not found.")) != nullptr
               && test::shows(screen.window()->contentItem(), QStringLiteral("No members found."));
    };
    ASSERT_NO_FATAL_FAILURE(waitFor(saysGone, seen));
    // The member list comes again (a user changed), after the group's answer.
    QQuickItem *list = screen.window()->contentItem()->findChild<QQuickItem *>(QStringLiteral("memberList"));
    ASSERT_NE(list, nullptr);
    QObject *members = list->property("model").value<QObject *>();
    ASSERT_NE(members, nullptr);
    QSignalSpy settled(members, SIGNAL(settled()));
    world.addUser(QStringLiteral("dan"), QStringLiteral("Dan"), QStringLiteral("Dunn"));
    ASSERT_NO_FATAL_FAILURE(waitFor([&] { return !settled.isEmpty(); }, seen));
    test::settle(screen.window());
    EXPECT_TRUE(saysGone()) << qPrintable(seen());
}

TEST_F(GroupInfoScreenTest, AMemberWhoIsNoAdminSeesNoAdministration)
{
    world.rows(Query(QStringLiteral("UPDATE conversation_member SET status = 0 WHERE conversation_id = 'g1' AND user_id = 'me'")));
    test::QtWarningCapture warnings;
    test::ScreenUnderTest screen(QUrl::fromLocalFile(host).toString(), {}, QSize(1280, 720));
    waitFor([&] { return named(screen, QStringLiteral("memberCount"), QStringLiteral("3 members")) != nullptr; });
    test::settle(screen.window());
    EXPECT_EQ(named(screen, QStringLiteral("addMembersButton")), nullptr);
    EXPECT_EQ(named(screen, QStringLiteral("editGroupButton")), nullptr);
    EXPECT_TRUE(allNamed(screen, QStringLiteral("adminToggleButton")).isEmpty());
    EXPECT_TRUE(allNamed(screen, QStringLiteral("removeMemberButton")).isEmpty());
    EXPECT_NE(named(screen, QStringLiteral("closeButton")), nullptr);
    expectClean(screen, warnings, QStringLiteral("group info, member "));
}

TEST_F(GroupInfoScreenTest, EditAndAddMembersDialogsOpenCleanAndHandBackTheirChoice)
{
    world.addUser(QStringLiteral("dan"), QStringLiteral("Dan"), kHostile);
    test::QtWarningCapture warnings;
    test::ScreenUnderTest screen(QUrl::fromLocalFile(host).toString(), {}, QSize(1280, 720));
    waitFor([&] { return named(screen, QStringLiteral("editGroupButton")) != nullptr; });

    click(named(screen, QStringLiteral("editGroupButton")));
    waitFor([&] { return named(screen, QStringLiteral("editGroupNameField")) != nullptr; });
    test::settle(screen.window());
    QQuickItem *save = named(screen, QStringLiteral("editSaveButton"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(named(screen, QStringLiteral("editGroupNameField"))->property("text").toString(), kHostile);
    expectClean(screen, warnings, QStringLiteral("edit group "));
    named(screen, QStringLiteral("editGroupNameField"))->forceActiveFocus();
    QMetaObject::invokeMethod(named(screen, QStringLiteral("editGroupNameField")), "selectAll");
    QTest::keyClick(screen.window(), Qt::Key_Delete);
    QTest::keyClick(screen.window(), ' ');
    test::settle(screen.window());
    EXPECT_FALSE(save->isEnabled());
    typeInto(screen, named(screen, QStringLiteral("editGroupNameField")), QStringLiteral("Crew "));
    EXPECT_TRUE(save->isEnabled());
    click(save);
    waitFor([&] { return !conversations->calls.isEmpty(); });
    EXPECT_EQ(conversations->calls[0].operation, QStringLiteral("updateGroupName"));
    EXPECT_EQ(conversations->calls[0].arguments, (QStringList{QStringLiteral("g1"), QStringLiteral("Crew")}));
    waitFor([&] { return toasts.rowCount() > 0; });
    EXPECT_EQ(lastToast(), QStringLiteral("Success: Group updated."));

    click(named(screen, QStringLiteral("addMembersButton")));
    // The list shows once the contacts are read; its rows come after that, worked out off the UI
    // thread, and are laid out at the next frame.
    waitFor([&] {
        test::settle(screen.window());
        QQuickItem *shown = named(screen, QStringLiteral("addMembersList"));
        QObject *rows = shown ? shown->property("model").value<QObject *>() : nullptr;
        return rows != nullptr && !rows->property("updating").toBool() && named(screen, QStringLiteral("candidateCheckBox")) != nullptr;
    });
    test::settle(screen.window());
    expectClean(screen, warnings, QStringLiteral("add members "));
    QQuickItem *add = named(screen, QStringLiteral("addMembersConfirmButton"));
    EXPECT_FALSE(add->isEnabled());
    // Only Dan is no member yet.
    auto *list = named(screen, QStringLiteral("addMembersList"));
    EXPECT_EQ(list->property("count").toInt(), 1);
    // The row's check box lies inside the list (not cut off at its edge).
    {
        QQuickItem *box = named(screen, QStringLiteral("candidateCheckBox"));
        ASSERT_NE(box, nullptr);
        auto *indicator = box->property("indicator").value<QQuickItem *>();
        ASSERT_NE(indicator, nullptr);
        EXPECT_TRUE(sceneRect(list).contains(sceneRect(indicator))) << sceneRect(indicator).right() << " > " << sceneRect(list).right();
    }
    QQuickItem *row = nullptr;
    for (QQuickItem *item : test::allItems(list)) {
        if (item->inherits("QQuickItemDelegate"))
            row = item;
    }
    click(row);
    test::settle(screen.window());
    EXPECT_EQ(add->property("text").toString(), QStringLiteral("Add (1)"));
    click(add);
    waitFor([&] { return conversations->calls.size() == 2; });
    EXPECT_EQ(conversations->calls[1].operation, QStringLiteral("addGroupParticipants"));
    EXPECT_EQ(conversations->calls[1].arguments, (QStringList{QStringLiteral("g1"), QStringLiteral("dan")}));
}

// A focused row of the add-members list ticks and unticks with Return, keypad Enter and Space;
// letters typed on it go to the search field (which takes the focus), none is lost.
TEST_F(GroupInfoScreenTest, KeysActivateAFocusedMemberRowAndTypedTextReachesTheSearch)
{
    world.addUser(QStringLiteral("dan"), QStringLiteral("Dan"), QStringLiteral("Dale"));
    world.addUser(QStringLiteral("erin"), QStringLiteral("Erin"), QStringLiteral("Eve"));
    test::ScreenUnderTest screen(QUrl::fromLocalFile(host).toString(), {}, QSize(1280, 720));
    waitFor([&] { return named(screen, QStringLiteral("addMembersButton")) != nullptr; });
    click(named(screen, QStringLiteral("addMembersButton")));
    waitFor([&] { return named(screen, QStringLiteral("addMembersList")) != nullptr; });
    QQuickItem *list = named(screen, QStringLiteral("addMembersList"));
    waitFor([&] { return list->property("count").toInt() == 2; });
    test::settle(screen.window());
    QQuickItem *add = named(screen, QStringLiteral("addMembersConfirmButton"));
    // The list's rows come after its count does.
    QQuickItem *row = nullptr;
    waitFor([&] {
        test::settle(screen.window());
        for (QQuickItem *item : test::allItems(list)) {
            if (item->inherits("QQuickItemDelegate") && item->isVisible() && !row)
                row = item;
        }
        return row != nullptr;
    });
    ASSERT_NE(row, nullptr);
    // Tab from the search field reaches the first row.
    QQuickItem *search = named(screen, QStringLiteral("addMembersSearch"));
    ASSERT_NE(search, nullptr);
    search->forceActiveFocus(Qt::TabFocusReason);
    for (int presses = 0; presses < 20 && !row->hasActiveFocus(); ++presses)
        QTest::keyClick(screen.window(), Qt::Key_Tab);
    ASSERT_TRUE(row->hasActiveFocus());

    struct Press {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString shown;
    };
    for (const Press &press : {Press{Qt::Key_Return, Qt::NoModifier, QStringLiteral("Add (1)")},
                               Press{Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("Add (0)")},
                               Press{Qt::Key_Space, Qt::NoModifier, QStringLiteral("Add (1)")}}) {
        SCOPED_TRACE(press.key);
        QTest::keyClick(screen.window(), press.key, press.modifiers);
        test::settle(screen.window());
        EXPECT_EQ(add->property("text").toString(), press.shown);
        EXPECT_TRUE(row->hasActiveFocus());
    }

    for (const char c : std::string("eri"))
        QTest::keyClick(screen.window(), c);
    test::settle(screen.window());
    EXPECT_TRUE(search->hasActiveFocus());
    EXPECT_EQ(search->property("text").toString(), QStringLiteral("eri"));
    waitFor([&] { return list->property("count").toInt() == 1; });
}

} // namespace
} // namespace tolvic
