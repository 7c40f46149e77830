// The screen tests' own user actions: a choice from a menu or a dialog is made once the popup has
// opened, as a user waits for it to settle, and only on an entry that takes it.
#include "qml_harness.h"
#include "user_actions.h"

#include "support/run_task.h"

#include <QQuickItem>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

// A menu and a dialog that take their time to come in (their items are there and drawn at once),
// and a menu entry that comes alive only a while after the menu opened. Each entry records whether
// its popup had opened when it was chosen.
const QByteArray kSlowPopups = R"(
import QtQuick
import QtQuick.Controls

Item {
    id: root
    width: 480; height: 360
    property int leaves: 0
    property bool leftOnceOpened: false
    property int confirms: 0
    property bool confirmedOnceOpened: false
    property int laterChoices: 0

    Button {
        objectName: "optionsButton"
        text: "Options"
        onClicked: menu.open()
    }
    Menu {
        id: menu
        objectName: "slowMenu"
        y: 48
        enter: Transition { NumberAnimation { property: "scale"; from: 0.5; to: 1; duration: 600 } }
        // No check mark or arrow images: Qt 6.4 leaks their textures.
        MenuItem {
            text: "Leave Group"
            indicator: null
            arrow: null
            onTriggered: {
                root.leaves++
                root.leftOnceOpened = menu.opened
                dialog.open()
            }
        }
        MenuItem {
            id: later
            objectName: "laterEntry"
            text: "Later"
            indicator: null
            arrow: null
            enabled: false
            onTriggered: root.laterChoices++
        }
        onOpened: enabler.start()
    }
    Timer { id: enabler; interval: 400; onTriggered: later.enabled = true }
    Dialog {
        id: dialog
        objectName: "slowDialog"
        modal: true
        x: 60; y: 60; width: 300; height: 160
        enter: Transition { NumberAnimation { property: "scale"; from: 0.5; to: 1; duration: 600 } }
        footer: DialogButtonBox {
            Button {
                text: "Yes"
                onClicked: {
                    root.confirms++
                    root.confirmedOnceOpened = dialog.opened
                    dialog.close()
                }
            }
        }
    }
}
)";

TEST(UserActionsTest, AChoiceFromAMenuOrADialogIsMadeOnceItHasOpened)
{
    ScreenUnderTest screen(kSlowPopups, QSize(480, 360));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    QObject *root = screen.root();

    click(screen.find(QStringLiteral("optionsButton")));
    QObject *menu = root->findChild<QObject *>(QStringLiteral("slowMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_FALSE(menu->property("opened").toBool()) << "the menu came in at once: nothing to wait for";
    choose(screen.window(), QStringLiteral("Leave Group"), QAccessible::MenuItem);
    EXPECT_EQ(root->property("leaves").toInt(), 1);
    EXPECT_TRUE(root->property("leftOnceOpened").toBool());

    // The dialog the entry opened, while the menu goes.
    choose(screen.window(), QStringLiteral("Yes"), QAccessible::Button);
    EXPECT_EQ(root->property("confirms").toInt(), 1);
    EXPECT_TRUE(root->property("confirmedOnceOpened").toBool());
    ASSERT_TRUE(processEventsUntil([&] {
        settle(screen.window());
        return !popupShown(screen.window());
    }));
}

TEST(UserActionsTest, AnEntryThatIsStillDisabledIsChosenOnceItTakesTheChoice)
{
    ScreenUnderTest screen(kSlowPopups, QSize(480, 360));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    click(screen.find(QStringLiteral("optionsButton")));
    QQuickItem *later = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        settle(screen.window());
        return (later = findNamed(screen.window()->contentItem(), QStringLiteral("laterEntry"))) != nullptr;
    }));
    EXPECT_EQ(popupsAround(later).size(), 1);
    ASSERT_FALSE(later->isEnabled()) << "the entry came alive at once: nothing to wait for";
    chooseNamed(screen.window(), QStringLiteral("laterEntry"));
    EXPECT_EQ(screen.root()->property("laterChoices").toInt(), 1);
}

} // namespace
} // namespace tolvic::test
