// The face screens' QML offscreen: the enrolment gate over the messages screen (its three views,
// hostile error texts shown as plain text, the barrier taking the clicks, the success dialog) and
// the message list telling the live check when a protected message is on screen.
#include "backend/service_registry.h"
#include "held_toasts.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "settings_fakes.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/conversation/message_list_controller.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::ScreenUnderTest;

// Read as rich text the tags would disappear from what is shown, so finding this exact string on
// screen proves that it was drawn as plain text.
const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");
const QString kSecret = QStringLiteral("SECRET-PROTECTED-TEXT");
// Handed to the view model as the conversation to start with, so the message list is there without
// a click.
const QString kOpen = QStringLiteral("c-ann");

// Puts the real messages screen over a seeded world with one conversation and one protected
// message, while the face service and the stored face data are scripted. The tests drive the view
// model and read the result from the QML items.
class FaceScreensTest : public ::testing::Test {
protected:
    FaceScreensTest()
    {
        toasts.makeActive();
        const QDateTime day = test::localTime(2026, 3, 10, 9, 0);
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addConversation(kOpen, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("ann")}, day);
        test::ScreenWorld::SeededMessage secret;
        secret.id = QStringLiteral("secret");
        secret.conversationId = kOpen;
        secret.senderId = QStringLiteral("ann");
        secret.createdAt = day;
        secret.text = kSecret;
        // The channel is what makes this message a protected one; the list test below looks for
        // its blurred form.
        secret.channel = MessageChannel::tolvicOn;
        world.addMessage(secret);
    }

    // The argument is the face data found before any enrolment. Once store() has run, its value
    // takes precedence, so a later read sees the enrolled face.
    std::shared_ptr<ConversationsViewModel> gatedModel(std::optional<QString> faceData)
    {
        FaceEnrollmentDependencies deps;
        deps.face = face.operations();
        deps.signedInUserId = [] { return QStringLiteral("me"); };
        // Not a coroutine itself: the value is copied into answer()'s parameter and lives in that
        // coroutine's frame, independent of this lambda's captures.
        deps.readFaceData = [this, faceData](QString) -> QCoro::Task<std::optional<QString>> { return answer(stored ? stored : faceData); };
        deps.storeFaceData = [this](QString data) -> QCoro::Task<> { return store(data); };
        return std::make_shared<ConversationsViewModel>(std::optional<QString>(kOpen), std::move(deps));
    }
    static QCoro::Task<std::optional<QString>> answer(std::optional<QString> faceData) { co_return faceData; }
    // Does not suspend, so the data is in place when the call returns. The co_return is what makes
    // the function a coroutine.
    QCoro::Task<> store(QString data)
    {
        stored = data;
        co_return;
    }

    // QML gets the bare pointer, so the caller has to keep the model alive as long as the screen.
    // The tests declare the model first, and the screen is then destroyed before it.
    std::unique_ptr<ScreenUnderTest> open(const std::shared_ptr<ConversationsViewModel> &model, QSize size = QSize(1280, 720))
    {
        return std::make_unique<ScreenUnderTest>(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                                 QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(model.get())}}, size);
    }
    // Texts of the screen and of its dialogs (which live in the window's overlay).
    static bool waitForText(ScreenUnderTest &screen, const QString &text, bool shown = true)
    {
        // Polls until the text is there, or with shown = false until it is gone, and reports false
        // when the time runs out. The window is settled before each look, so that bindings and
        // layout have caught up with the state.
        return test::processEventsUntil(
            [&] {
                test::settle(screen.window());
                return test::shows(screen.window()->contentItem(), text) == shown;
            },
            20000);
    }

    test::ScreenWorld world;
    test::HeldToasts toasts;
    test::ScriptedFace face;
    // Empty until an enrolment is stored; both the result to check and the source of later reads.
    std::optional<QString> stored;
};

// Goes through the whole enrolment by way of the screen: instructions, capture, success dialog. It
// runs in a small and in a larger window, because the items of the screen below the gate may
// differ with the size.
TEST_F(FaceScreensTest, TheGateLeadsThroughEnrolmentWithPlainTextsAndTakesEveryClick)
{
    for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
        SCOPED_TRACE(size.width());
        // Created before the screen, so that warnings given while the QML loads are caught too.
        test::QtWarningCapture warnings;
        // The first round leaves a stored face. Without the reset the second model would find it
        // and show no gate.
        stored.reset();
        auto model = gatedModel(std::nullopt);
        auto screen = open(model, size);
        ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
        ASSERT_TRUE(waitForText(*screen, QStringLiteral("Face Enrollment Required")));
        for (const char *text : {"To continue using Messages, enroll your face first.",
                                 "Please keep these in mind:", "1. Ensure your face is clearly visible.",
                                 "2. Keep only one face in the camera view.", "3. Stay centered and avoid sudden movement."})
            EXPECT_TRUE(test::shows(screen->root(), QString::fromLatin1(text))) << text;

        // The barrier takes the click meant for the screen below.
        auto *back = test::findNamed(screen->root(), QStringLiteral("backButton"));
        auto *search = test::findNamed(screen->root(), QStringLiteral("searchField"));
        // Either item will do as a target, since a layout may lack one of them. A click that got
        // through would show as a changed selection or as focus in the search field.
        QQuickItem *below = back ? back : search;
        ASSERT_NE(below, nullptr);
        test::click(below);
        EXPECT_EQ(model->state().selectedConversationId, kOpen);
        if (search)
            EXPECT_FALSE(search->hasActiveFocus());

        test::click(test::findNamed(screen->root(), QStringLiteral("faceEnrollmentOk")));
        ASSERT_TRUE(waitForText(*screen, QStringLiteral("0/20 frames captured")));
        EXPECT_TRUE(test::shows(screen->root(), QStringLiteral("Step 1: Allow camera access and position your face in the frame.")));

        // The screen has no camera here, so the frame is submitted to the model by hand and the
        // scripted result supplies the count of 7.
        face.enrollResults = {EnrollProgress{7, 20}};
        model->add(FaceEnrollmentFrameSubmittedEvent{test::frame()});
        ASSERT_TRUE(waitForText(*screen, QStringLiteral("7/20 frames captured")));
        EXPECT_TRUE(test::shows(screen->root(), QStringLiteral("Step 2: Keep your face centered and capture a few more frames.")));
        model->add(FaceEnrollmentCameraErrorChangedEvent{kHostile});
        ASSERT_TRUE(waitForText(*screen, kHostile));
        // Goes further than the text check above: no item may be set to rich text, including those
        // whose present text has no tags.
        EXPECT_TRUE(test::richTextItems(screen->root()).isEmpty()) << qPrintable(test::richTextItems(screen->root()).join(u'\n'));
        EXPECT_TRUE(test::controlsWithoutAccessibleName(screen->root()).isEmpty())
            << qPrintable(test::controlsWithoutAccessibleName(screen->root()).join(u'\n'));

        face.enrollResults = {EnrollComplete{QStringLiteral("NEWFACE"), 20}};
        model->add(FaceEnrollmentFrameSubmittedEvent{test::frame()});
        ASSERT_TRUE(waitForText(*screen, QStringLiteral("Face enrolled")));
        // Searched from the window's content item, because the dialog is not below the screen's
        // root.
        EXPECT_TRUE(test::shows(screen->window()->contentItem(), QStringLiteral("Face enrollment is complete. You can now use messages.")));
        EXPECT_EQ(stored, QStringLiteral("NEWFACE"));
        EXPECT_FALSE(model->faceGateShown());
        test::choose(screen->window(), QStringLiteral("Continue"), QAccessible::Button);
        ASSERT_TRUE(waitForText(*screen, QStringLiteral("Face enrolled"), false));
        // The dialog's closing must reach the model; a flag left set would still ask for the
        // dialog.
        EXPECT_FALSE(model->state().shouldShowFaceEnrollmentSuccess);
        // Lets the closing dialog finish its work first, so that late warnings are counted as
        // well.
        test::settle(screen->window());
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
        model->close();
    }
}

// With face data present the gate goes away after the check. The test then finds the list's
// controller and switches its verified flag by hand, in place of the live check, to see the
// message change between blurred and readable.
TEST_F(FaceScreensTest, AnEnrolledUserSeesNoGateAndTheListReportsItsProtectedMessage)
{
    test::QtWarningCapture warnings;
    auto model = gatedModel(QStringLiteral("FACE"));
    auto screen = open(model);
    ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
    ASSERT_TRUE(test::processEventsUntil([&] { return !model->faceGateShown(); }));
    // Set from inside the polling below. If it is still null after a timeout, the failure text
    // says that no list was found.
    MessageListController *controller = nullptr;
    ASSERT_TRUE(
        test::processEventsUntil([&] { return test::findNamed(screen->root(), QStringLiteral("protectedMessage")) != nullptr; }, 20000));
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            // The newest message (the protected one) in view, wherever the list's layout left it.
            QMetaObject::invokeMethod(test::findNamed(screen->root(), QStringLiteral("messageList")), "positionViewAtBeginning");
            // More than one visible item may expose a controller, so one that reports the message
            // in view is enough.
            bool visible = false;
            for (QQuickItem *item : test::allItems(screen->root()))
                if (auto *found = item->property("controller").value<MessageListController *>(); found && item->isVisible()) {
                    controller = found;
                    visible = visible || found->protectedMessageVisible();
                }
            return visible;
        },
        20000))
        << (controller ? "list found" : "no list");
    // Blurred until the check reports the user, readable while it does.
    const auto blurred = [&] {
        // The protected placeholder exists just while the text is hidden, so its presence is the
        // test. Settling here also serves readable(), which is called after it in the waits below.
        test::settle(screen->window());
        return test::findNamed(screen->root(), QStringLiteral("protectedMessage")) != nullptr;
    };
    // Looks for the secret in visible text items alone; an item that is kept but hidden does not
    // count as readable.
    const auto readable = [&] {
        for (QQuickItem *item : test::allItems(screen->root()))
            if (item->isVisible() && item->objectName() == QStringLiteral("messageText")
                && item->property("text").toString().contains(kSecret))
                return true;
        return false;
    };
    EXPECT_TRUE(blurred());
    EXPECT_FALSE(readable());
    controller->setFaceVerified(true);
    EXPECT_TRUE(test::processEventsUntil([&] { return !blurred() && readable(); }, 20000));
    // Losing the face must cover the text again, so both directions of the switch are tested.
    controller->setFaceVerified(false);
    EXPECT_TRUE(test::processEventsUntil([&] { return blurred() && !readable(); }, 20000));
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    model->close();
}

} // namespace
} // namespace tolvic
