/*
 * Runs the settings screen's QML in a window and drives it with clicks and keys, against a real
 * view model built on fakes. The fixture pushes a user row and a face check into the fakes; the
 * tests then read the outcome from the items, the view model's state and the recorded calls. Face
 * actions stay disabled until a check has matched, so tests that need them call verify() after
 * pushing the row. Screens are built on the fixture's view model and live inside the test bodies,
 * so they are gone before TearDown closes it.
 */
#include "backend/service_registry.h"
#include "held_toasts.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "support/run_task.h"
#include "settings_fakes.h"
#include "ui/components/avatar_loader.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/components/toast_host.h"
#include "ui/settings/settings_view_model.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::ScreenUnderTest;

// Markup in a name must come out as plain characters; an item that rendered it would show bold
// text or try to load an image.
const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");
const QString kRoute = QStringLiteral("qrc:/qt/qml/Tolvic/Settings/SettingsRoute.qml");

// The dialog named `name` (a popup, found among the screen's objects) opened or closed.
bool waitForDialog(ScreenUnderTest &screen, const char *name, bool opened)
{
    // A popup is not an item in the visual tree, so it is looked up through the QObject tree.
    QObject *dialog = screen.root()->findChild<QObject *>(QString::fromLatin1(name));
    if (!dialog)
        return false;
    // The two states need different properties because of the transitions. "opened" turns true
    // once the enter transition is over, but turns false as soon as the exit transition begins;
    // "visible" stays true until that one has ended too. Waiting for the matching property means
    // the dialog has come to rest either way.
    return test::processEventsUntil([&] { return dialog->property(opened ? "opened" : "visible").toBool() == opened; });
}

// "Update Profile Picture" shows a camera before its whole label, both inside the button.
void expectCameraBesideTheLabel(QQuickItem *button, const QString &what)
{
    // A failed ASSERT leaves this helper only; the calling test goes on with its other checks.
    ASSERT_NE(button, nullptr) << qPrintable(what);
    QQuickItem *icon = nullptr;
    QQuickItem *label = nullptr;
    for (auto *item : test::allItems(button)) {
        if (!item->isVisible() || !item->inherits("QQuickText"))
            continue;
        if (item->property("text").toString() == QStringLiteral("Update Profile Picture"))
            label = item;
        else if (item->property("text").toString() == QString(QChar(0xe412))) // the camera of the icon font
            icon = item;
    }
    ASSERT_NE(icon, nullptr) << qPrintable(what);
    ASSERT_NE(label, nullptr) << qPrintable(what);
    // Both boxes are mapped into the button's coordinates, where its own area starts at 0,0, so
    // they can be compared with it and with each other.
    const QRectF inside(QPointF(0, 0), button->size());
    const QRectF iconBox = icon->mapRectToItem(button, QRectF(QPointF(0, 0), icon->size()));
    const QRectF labelBox = label->mapRectToItem(button, QRectF(QPointF(0, 0), label->size()));
    EXPECT_TRUE(inside.contains(iconBox) && inside.contains(labelBox)) << qPrintable(what);
    EXPECT_LE(iconBox.right(), labelBox.left()) << qPrintable(what);
    // An elided label would still fit inside the button, so the geometry above cannot show that
    // text was cut off.
    EXPECT_FALSE(label->property("truncated").toBool()) << qPrintable(what);
}

// Builds a fresh view model on the fakes for each test, with the process-wide service registry
// reset before and after so that nothing registered here reaches another test.
class SettingsScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().reset(true);
        toasts.makeActive();
        ServiceRegistry::instance().remove<BottomNavigationModel::CountSource>();
        ServiceRegistry::instance().put(
            std::make_shared<AvatarLoader::Fetch>([](AvatarLoader::Kind, QString, QString) -> QCoro::Task<QByteArray> {
                // Neither lambda is a coroutine, as no co_ keyword appears in them, so the
                // exception leaves at the call itself and no task is ever returned. Avatars
                // therefore have no picture to show, and no test depends on a fetch.
                return []() -> QCoro::Task<QByteArray> { throw std::runtime_error("no pictures here"); }();
            }));
        SettingsViewModel::Dependencies deps;
        deps.users = users;
        deps.auth = auth;
        // The operations keep a pointer to the fixture's face member, so results queued there
        // later still reach this view model.
        deps.face = face.operations();
        deps.navigator = navigator;
        deps.helpCenterBaseUrl = QStringLiteral("http://127.0.0.1:4000/help");
        // Records the address instead of handing it to the desktop, so no browser starts; true
        // reports that opening worked.
        deps.openExternal = [this](const QUrl &url) {
            opened.append(url.toString());
            return true;
        };
        viewModel = std::make_unique<SettingsViewModel>(std::move(deps));
    }
    void TearDown() override
    {
        // Closed first, while the services and fakes it was built with are still there.
        viewModel->close();
        ServiceRegistry::instance().remove<AvatarLoader::Fetch>();
        // The palette outlives a single test, so the choice made by the light and dark runs is
        // taken back here.
        test::useDarkPalette(std::nullopt);
        ServiceRegistry::instance().reset(true);
    }
    // QML receives a bare pointer; the fixture keeps the ownership and must hold the view model
    // for as long as a screen shows it.
    QVariantMap properties() { return {{QStringLiteral("viewModel"), QVariant::fromValue(viewModel.get())}}; }
    // Needs a pushed row with face data, which is what the frame is checked against. The gate is
    // open unless a test closes it, so the match has arrived when this returns.
    void verify()
    {
        face.verifyResults = {FaceVerificationStatus::match};
        viewModel->verifyFrame(test::frame());
    }

    test::HeldToasts toasts;
    std::shared_ptr<test::FakeUserRepository> users = std::make_shared<test::FakeUserRepository>();
    std::shared_ptr<test::FakeAuthRepository> auth = std::make_shared<test::FakeAuthRepository>();
    std::shared_ptr<test::RecordingNavigator> navigator = std::make_shared<test::RecordingNavigator>();
    test::ScriptedFace face;
    QStringList opened;
    // Declared last and so destroyed first, while the fakes it uses still exist.
    std::unique_ptr<SettingsViewModel> viewModel;
};

TEST_F(SettingsScreenTest, EverySectionLoadsCleanAtBothSizesLightAndDarkWithHostileNames)
{
    // Both names carry the markup, so the full name shows it twice with a space between.
    users->push(test::userRow(QStringLiteral("FACE"), kHostile, kHostile));
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
            const QString what = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
            // Set up before the screen, so that warnings raised while the QML loads are caught as
            // well.
            test::QtWarningCapture warnings;
            ScreenUnderTest screen(kRoute, properties(), size);
            ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
            test::settle(screen.window());
            // Both forms open on View Profile.
            EXPECT_NE(screen.find(QStringLiteral("viewProfile")), nullptr) << qPrintable(what);
            // The tags must be readable in the text: a name rendered as rich text would lose them.
            EXPECT_TRUE(test::shows(screen.root(), kHostile + u' ' + kHostile)) << qPrintable(what);
            expectCameraBesideTheLabel(screen.find(QStringLiteral("updateProfilePicture")), what);
            // The screen is already on View Profile; putting it last also tests the way back to it
            // from another section.
            for (const char *section : {"myAccount", "helpCenter", "viewProfile"}) {
                // Functions written in QML take QVariant parameters, so the number has to be
                // wrapped for the call to find its match. The sections are 0 for View Profile, 1
                // for My Account and 2 for Help Center; comparing through std::string compares the
                // text and not the pointers.
                screen.root()->metaObject()->invokeMethod(screen.root(), "showSection",
                                                          Q_ARG(QVariant, QVariant(section == std::string("myAccount")    ? 1
                                                                                   : section == std::string("helpCenter") ? 2
                                                                                                                          : 0)));
                test::settle(screen.window());
                EXPECT_NE(screen.find(QString::fromLatin1(section)), nullptr) << section << " " << qPrintable(what);
                // A text item left on automatic format would take the hostile name for markup, so
                // the items are checked for their format and not just for what they show.
                EXPECT_TRUE(test::richTextItems(screen.root()).isEmpty()) << qPrintable(what);
                EXPECT_TRUE(test::controlsWithoutAccessibleName(screen.root()).isEmpty())
                    << qPrintable(test::controlsWithoutAccessibleName(screen.root()).join(u'\n'));
            }
            // Checked once per size and palette, after the sections have been visited, so warnings
            // from switching are included.
            EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n')) << qPrintable(what);
        }
    }
}

TEST_F(SettingsScreenTest, FaceActionsWaitForTheVerifiedFaceAndTheOverlayCountsFrames)
{
    // The row has a face, but no frame has been checked yet, so the face actions start out
    // disabled.
    users->push(test::userRow(QStringLiteral("FACE")));
    ScreenUnderTest screen(kRoute, properties(), QSize(1280, 720));
    test::settle(screen.window());
    QQuickItem *update = screen.find(QStringLiteral("updateProfilePicture"));
    ASSERT_NE(update, nullptr);
    EXPECT_FALSE(update->isEnabled());
    // The click on the disabled button must not get through to the view model.
    test::click(update);
    EXPECT_FALSE(viewModel->state().isReenrollmentActive);

    verify();
    test::settle(screen.window());
    EXPECT_TRUE(update->isEnabled());
    test::click(update);
    EXPECT_TRUE(viewModel->state().isReenrollmentActive);
    QQuickItem *overlay = screen.find(QStringLiteral("reenrollmentOverlay"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    // One result for each of the two frames submitted below: first a count of 7 out of 20, then an
    // error without a count.
    face.enrollResults = {EnrollProgress{7, 20}, EnrollMultipleFaces{2}};
    viewModel->submitReEnrollmentFrame(test::frame());
    test::settle(screen.window());
    EXPECT_TRUE(test::shows(screen.root(), QStringLiteral("7/20 frames captured")));
    viewModel->submitReEnrollmentFrame(test::frame());
    test::settle(screen.window());
    EXPECT_TRUE(test::shows(screen.root(), QStringLiteral("Multiple faces detected. Ensure only your face is visible.")));
    test::click(screen.find(QStringLiteral("closeReenrollment")));
    EXPECT_FALSE(overlay->isVisible());
    // Only a completed enrollment writes anything. This one was closed at 7 of 20 frames, so the
    // repository must not have been called.
    EXPECT_TRUE(users->calls.isEmpty());
}

TEST_F(SettingsScreenTest, AccountDialogsClearFaceAndSignOut)
{
    users->push(test::userRow(QStringLiteral("FACE")));
    ScreenUnderTest screen(kRoute, properties(), QSize(1280, 720));
    test::settle(screen.window());
    // At this width the sidebar stays beside the section, so its entries can be clicked without
    // going back first.
    test::click(screen.find(QStringLiteral("settingsEntry_My Account")));
    EXPECT_EQ(viewModel->state().selectedSection, SettingsSection::myAccount);
    test::click(screen.find(QStringLiteral("emailCard")));
    ASSERT_TRUE(waitForDialog(screen, "valueDialog", true));
    // A popup's content sits in the window's overlay, outside the screen's root item, so the
    // search starts at the window's content item.
    QQuickItem *value = test::findNamed(screen.window()->contentItem(), QStringLiteral("valueDialogText"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->property("text").toString(), QStringLiteral("alice@acme.test"));
    // Closed and waited for, so that the next click meets the card and not the dialog in front of
    // it.
    QMetaObject::invokeMethod(screen.root()->findChild<QObject *>(QStringLiteral("valueDialog")), "close");
    ASSERT_TRUE(waitForDialog(screen, "valueDialog", false));

    QQuickItem *clearFace = screen.find(QStringLiteral("clearFaceCard"));
    ASSERT_NE(clearFace, nullptr);
    // The email card opened without a face check; clearing the face needs one.
    EXPECT_FALSE(clearFace->isEnabled());
    verify();
    test::settle(screen.window());
    EXPECT_TRUE(clearFace->isEnabled());
    test::click(clearFace);
    ASSERT_TRUE(waitForDialog(screen, "clearFaceDialog", true));
    test::choose(screen.window(), QStringLiteral("Confirm"), QAccessible::Button);
    ASSERT_TRUE(waitForDialog(screen, "clearFaceDialog", false));
    // The list is compared as a whole: confirming makes this one write and no other.
    EXPECT_EQ(users->calls, QStringList{QStringLiteral("clearCurrentUserFaceRegistrationData")});
    // Guards the call to last() below, which needs a list that is not empty.
    ASSERT_FALSE(navigator->steps.isEmpty());
    EXPECT_EQ(navigator->steps.last().route, QStringLiteral("/messages"));

    // The navigator only records its steps, so the screen is still there after the move to
    // messages and the test can go on with it.
    test::click(screen.find(QStringLiteral("settingsEntry_Help Center")));
    test::click(screen.find(QStringLiteral("helpLink_Privacy Policy")));
    // The link's path is joined to the base address given in SetUp.
    EXPECT_EQ(opened, QStringList{QStringLiteral("http://127.0.0.1:4000/help/privacy-policy")});

    test::click(screen.find(QStringLiteral("settingsEntry_Sign Out")));
    ASSERT_TRUE(waitForDialog(screen, "signOutDialog", true));
    test::choose(screen.window(), QStringLiteral("Yes"), QAccessible::Button);
    ASSERT_TRUE(test::processEventsUntil([&] { return !auth->calls.isEmpty(); }));
    // One click on Yes must sign out once, not twice.
    ASSERT_EQ(auth->calls.size(), 1);
    EXPECT_EQ(auth->calls[0].operation, QStringLiteral("logout"));
}

// The object names of the controls Tab visits from the window's start, once round.
QStringList tabOrder(QQuickWindow *window)
{
    // From the start of the window's Tab order.
    window->contentItem()->forceActiveFocus(Qt::OtherFocusReason);
    QStringList names;
    // The limit ends the loop when the focus never comes back to the first control, for example
    // because one control holds on to the Tab key.
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *focused = window->activeFocusItem();
        // No focused item and an item without an object name both give an empty string, which is
        // listed too and so shows up in a failure message.
        const QString name = focused ? focused->objectName() : QString();
        // The round is complete when the first name returns, and that name is not added again:
        // visits to A, B, C, A give A, B, C. A repeat of any other name stays in the list, so a
        // control visited twice is noticed.
        if (!names.isEmpty() && name == names.first())
            break;
        names << name;
    }
    return names;
}

// Presses Tab until the control named `name` has the keyboard focus; answers whether it came.
bool tabTo(QQuickWindow *window, const QString &name)
{
    // Starts from wherever the focus is, unlike tabOrder(). Tab is pressed before the first
    // comparison, so a control that already has the focus is found only after a full round.
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        if (QQuickItem *focused = window->activeFocusItem(); focused && focused->objectName() == name)
            return true;
    }
    return false;
}

// The sidebar's entries are one stop of the Tab key (at both sizes): Tab brings the focus to the
// current entry, the arrow keys and End to the others. Every card of a section is in the Tab
// order. Each shows its focus, takes the focus from a click as well and acts on Return, keypad
// Enter and Space.
TEST_F(SettingsScreenTest, EveryRowIsReachedByTabShowsItsFocusAndActsOnItsKeys)
{
    users->push(test::userRow(QStringLiteral("FACE")));
    // Verified before the screens are built: a disabled control takes no focus, so without this
    // the face actions would be missing from the Tab order.
    verify();
    const QStringList entries = {QStringLiteral("settingsEntry_View Profile"), QStringLiteral("settingsEntry_My Account"),
                                 QStringLiteral("settingsEntry_Help Center"), QStringLiteral("settingsEntry_Sign Out")};
    for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
        const QString what = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        ScreenUnderTest screen(kRoute, properties(), size);
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        test::settle(screen.window());
        // The small window shows either the sidebar or a section and opens on the section, so the
        // sidebar's entries are reached through the back button.
        if (size.width() <= 600)
            test::click(test::findNamed(screen.window()->contentItem(), QStringLiteral("backButton")));
        const QStringList order = tabOrder(screen.window());
        // If each of the four entries were a Tab stop, the filter would return four names. The one
        // expected is View Profile, the current section.
        EXPECT_EQ(order.filter(QStringLiteral("settingsEntry_")), QStringList{entries.first()})
            << qPrintable(what) << ": one stop in " << qPrintable(order.join(u','));
        const QStringList unfocused = test::controlsWithoutVisibleFocus(screen.window(), screen.root());
        EXPECT_TRUE(unfocused.isEmpty()) << qPrintable(what) << ":\n" << qPrintable(unfocused.join(u'\n'));
    }

    ScreenUnderTest screen(kRoute, properties(), QSize(1280, 720));
    test::settle(screen.window());
    QQuickWindow *window = screen.window();
    // A click gives the entry the focus: Down goes on from there.
    test::click(screen.find(QStringLiteral("settingsEntry_View Profile")));
    // Moves the focus only; the section changes with the Return key below.
    QTest::keyClick(window, Qt::Key_Down);
    ASSERT_NE(window->activeFocusItem(), nullptr);
    EXPECT_EQ(window->activeFocusItem()->objectName(), QStringLiteral("settingsEntry_My Account"));

    // Return, keypad Enter and Space are separate key codes, so each is pressed somewhere in this
    // test.
    QTest::keyClick(window, Qt::Key_Return);
    test::settle(window);
    EXPECT_EQ(viewModel->state().selectedSection, SettingsSection::myAccount);
    ASSERT_NE(screen.find(QStringLiteral("myAccount")), nullptr);
    // clearFaceCard is included because the face was verified at the start.
    for (const char *card : {"userNameCard", "emailCard", "clearFaceCard"})
        EXPECT_TRUE(tabOrder(window).contains(QString::fromLatin1(card))) << card;
    const QStringList unfocused = test::controlsWithoutVisibleFocus(window, screen.root());
    EXPECT_TRUE(unfocused.isEmpty()) << qPrintable(unfocused.join(u'\n'));
    // tabOrder() has moved the focus around, so the card is looked up again from wherever that
    // ended.
    ASSERT_TRUE(tabTo(window, QStringLiteral("emailCard")));
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(waitForDialog(screen, "valueDialog", true));
    EXPECT_EQ(test::findNamed(window->contentItem(), QStringLiteral("valueDialogText"))->property("text").toString(),
              QStringLiteral("alice@acme.test"));
    QMetaObject::invokeMethod(screen.root()->findChild<QObject *>(QStringLiteral("valueDialog")), "close");
    ASSERT_TRUE(waitForDialog(screen, "valueDialog", false));

    // Back in the list its current entry holds the focus; Down moves on.
    ASSERT_TRUE(tabTo(window, QStringLiteral("settingsEntry_My Account")));
    // The entry for the section on show was the list's Tab stop, so one step down from My Account
    // is Help Center.
    QTest::keyClick(window, Qt::Key_Down);
    ASSERT_EQ(window->activeFocusItem()->objectName(), QStringLiteral("settingsEntry_Help Center"));
    // The main Enter key arrives as Key_Return and the one on the keypad as Key_Enter, so a
    // handler for the first alone would miss this press.
    QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
    test::settle(window);
    EXPECT_EQ(viewModel->state().selectedSection, SettingsSection::helpCenter);
    ASSERT_TRUE(tabTo(window, QStringLiteral("helpLink_Privacy Policy")));
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(opened, QStringList{QStringLiteral("http://127.0.0.1:4000/help/privacy-policy")});

    // The Tab stop has moved along with the selection: it is Help Center now, no longer My
    // Account.
    ASSERT_TRUE(tabTo(window, QStringLiteral("settingsEntry_Help Center")));
    // End goes straight to the last entry, from which Space opens a dialog instead of a section.
    QTest::keyClick(window, Qt::Key_End);
    ASSERT_EQ(window->activeFocusItem()->objectName(), QStringLiteral("settingsEntry_Sign Out"));
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_TRUE(waitForDialog(screen, "signOutDialog", true));
}

// The account dialogs fit a 600 by 600 window whatever the value: a long name wraps inside the
// dialog, which keeps clear of the window's edges.
TEST_F(SettingsScreenTest, AccountDialogsFitTheSmallWindowWithALongValue)
{
    // Two unbroken runs of 60 and 70 characters: breaking at spaces alone gives lines as wide as
    // the runs, so the text may also have to break inside a word.
    const QString longName = QString(60, QChar(u'x')) + QStringLiteral(" ") + QString(70, QChar(u'y'));
    users->push(test::userRow(QStringLiteral("FACE"), longName, QStringLiteral("Ames")));
    test::QtWarningCapture warnings;
    ScreenUnderTest screen(kRoute, properties(), QSize(600, 600));
    test::settle(screen.window());
    // The small window opens on View Profile; back to the sidebar, then My Account.
    test::click(test::findNamed(screen.window()->contentItem(), QStringLiteral("backButton")));
    test::click(screen.find(QStringLiteral("settingsEntry_My Account")));
    test::click(test::findNamed(screen.window()->contentItem(), QStringLiteral("userNameCard")));
    ASSERT_TRUE(waitForDialog(screen, "valueDialog", true));
    QObject *dialog = screen.root()->findChild<QObject *>(QStringLiteral("valueDialog"));
    // The dialog itself is not an item and has no scene position. Its background is one, and it
    // marks the edges the user sees.
    auto *card = dialog->property("background").value<QQuickItem *>();
    QQuickItem *text = test::findNamed(screen.window()->contentItem(), QStringLiteral("valueDialogText"));
    ASSERT_NE(card, nullptr);
    ASSERT_NE(text, nullptr);
    test::settle(screen.window());
    // Mapped to the scene, where x runs from 0 to 600 across the window, so the margins can be
    // read off directly.
    const QRectF cardBox = card->mapRectToScene(QRectF(QPointF(0, 0), card->size()));
    // Uses the width of the laid-out text instead of the item's own width: text that spills out of
    // a narrow item would go unseen if only the item were measured.
    const QRectF textBox = text->mapRectToScene(QRectF(QPointF(0, 0), QSizeF(text->property("contentWidth").toReal(), text->height())));
    // At least 16 pixels stay free on both sides, so in the 600 pixel window the card lies between
    // 16 and 584.
    EXPECT_GE(cardBox.left(), 16) << cardBox.left();
    EXPECT_LE(cardBox.right(), 600 - 16) << cardBox.right();
    EXPECT_TRUE(cardBox.contains(textBox)) << textBox.left() << ".." << textBox.right() << " in " << cardBox.left() << ".."
                                           << cardBox.right();
    // More than one line shows that the name really wrapped; a name cut to a single line would
    // have passed the checks above.
    EXPECT_GT(text->property("lineCount").toInt(), 1);
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

} // namespace
} // namespace tolvic
