// A screen left alone draws nothing but its text cursor's blink. The application's root view (every
// route, the call overlay, the toasts, the update layers) on the messages screen with and without
// a conversation open and on the contacts screen is left alone once it has settled, and the frames
// it renders are counted. The blink (the composer's cursor and the text field's own) renders about
// four frames a second; an animation running anywhere in the window, shown or not (a placeholder
// in a closed overlay, a spinner of a page behind), has the window render frame after frame, dozens
// a second.
#include "backend/service_endpoints.h"
#include "backend/service_registry.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/run_task.h"
#include "support/fake_http_server.h"
#include "ui/components/screen_navigator.h"
#include "ui/media/gif_view.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;

const QString kOpen = QStringLiteral("c-ann");
const QString kWaiting = QStringLiteral("c-bo");
const QString kGif = QStringLiteral("c-gif");

class IdleFramesTest : public ::testing::Test {
protected:
    IdleFramesTest()
    {
        const QDateTime day = test::localTime(2026, 3, 9, 9, 0);
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addUser(QStringLiteral("bo"), QStringLiteral("Bo"), QStringLiteral("Berg"));
        world.addConversation(kOpen, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("ann")}, day);
        world.addConversation(QStringLiteral("g-team"), ConversationType::group, QStringLiteral("Team"),
                              {test::ScreenWorld::kMe, QStringLiteral("ann"), QStringLiteral("bo")}, day.addSecs(-60));
        std::vector<Seeded> seededMessages;
        for (int i = 0; i < 6; ++i) {
            Seeded seeded;
            seeded.id = QStringLiteral("m%1").arg(i);
            seeded.conversationId = kOpen;
            seeded.senderId = i % 2 == 0 ? QStringLiteral("ann") : test::ScreenWorld::kMe;
            seeded.createdAt = day.addSecs(60 * i);
            seeded.text = QStringLiteral("message %1").arg(i);
            // Mine have reached Ann: no "Sending" spinner (which runs while shown, as it should).
            if (seeded.senderId == test::ScreenWorld::kMe)
                seeded.recipients = {{QStringLiteral("ann"), MessageRecipientStatus::delivered}};
            seededMessages.push_back(seeded);
        }
        world.addMessages(seededMessages);
        // Ten of mine still waiting to go out (no network): each row shows "Sending".
        world.addConversation(kWaiting, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("bo")},
                              day.addSecs(-120));
        std::vector<Seeded> waiting;
        for (int i = 0; i < 10; ++i) {
            Seeded seeded;
            seeded.id = QStringLiteral("w%1").arg(i);
            seeded.conversationId = kWaiting;
            seeded.senderId = test::ScreenWorld::kMe;
            seeded.createdAt = day.addSecs(-120 + i);
            seeded.text = QStringLiteral("waiting %1").arg(i);
            seeded.recipients = {{QStringLiteral("bo"), MessageRecipientStatus::idle}};
            waiting.push_back(seeded);
        }
        world.addMessages(waiting);
        // Ann's GIF, then eight lines of mine under it.
        world.addConversation(kGif, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("ann")},
                              day.addSecs(-180));
        std::vector<Seeded> gifAndText;
        Seeded gif;
        gif.id = QStringLiteral("gif");
        gif.conversationId = kGif;
        gif.senderId = QStringLiteral("ann");
        gif.createdAt = day.addSecs(-180);
        gif.type = MessageType::giphy;
        gifAndText.push_back(gif);
        for (int i = 0; i < 8; ++i) {
            Seeded seeded;
            seeded.id = QStringLiteral("t%1").arg(i);
            seeded.conversationId = kGif;
            seeded.senderId = test::ScreenWorld::kMe;
            seeded.createdAt = day.addSecs(-170 + i);
            seeded.text = QStringLiteral("line %1").arg(i);
            seeded.recipients = {{QStringLiteral("ann"), MessageRecipientStatus::delivered}};
            gifAndText.push_back(seeded);
        }
        world.addMessages(gifAndText);
        test::runSync(
            world.session.database->insert(GiphyMessagesCompanion::insert(QStringLiteral("gif"), QStringLiteral("tolvicSpinner01"))));
    }

    ~IdleFramesTest() override
    {
        ServiceRegistry::instance().remove<ServiceEndpoints>();
        view.engine.reset();
        view.router.reset();
        ServiceRegistry::instance().remove<ScreenNavigator>();
        ServiceRegistry::instance().remove<Navigator>();
        test::drainEvents();
    }

    // Waits until the window has been calm (at most two frames) for three slices of 250 ms in a
    // row, or 60 s have passed: whatever was still arriving (rows, positions) has been drawn.
    void waitUntilCalm()
    {
        QElapsedTimer total;
        total.start();
        int calm = 0;
        while (calm < 3 && total.elapsed() < 60000) {
            const int before = frames;
            QTest::qWait(250);
            calm = frames - before <= 2 ? calm + 1 : 0;
        }
    }

    test::ScreenWorld world;
    RootView view;
    int frames = 0;
};

TEST_F(IdleFramesTest, ASettledScreenRendersOnlyTheCursorBlink)
{
    // The gate has its own tests; here it would cover the messages screen.
    view = startRootView(AppRoute::messages, true, false);
    ASSERT_NE(view.window, nullptr);
    view.window->resize(1280, 720);
    QObject::connect(view.window, &QQuickWindow::frameSwapped, view.window, [this] { ++frames; });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.window));

    struct Case {
        const char *route;
        QString conversation;
        QString shown; // what the screen shows once it has loaded
    };
    const Case cases[] = {
        {"/messages", QString(), QStringLiteral("Team")},
        {"/messages", kOpen, QStringLiteral("message 5")},
        {"/messages", kWaiting, QStringLiteral("waiting 9")},
        {"/contacts", QString(), QStringLiteral("Bo Berg")},
    };
    for (const Case &c : cases) {
        const QString what = QString::fromLatin1(c.route) + QStringLiteral(" ") + c.conversation;
        view.router->replaceAll(QString::fromLatin1(c.route), c.conversation.isEmpty() ? QVariant() : QVariant(c.conversation));
        ASSERT_TRUE(test::processEventsUntil([&] { return test::shows(view.window->contentItem(), c.shown); }, 60000)) << qPrintable(what);
        waitUntilCalm();
        ASSERT_GT(frames, 0) << "the window renders";
        if (c.conversation == kWaiting) {
            int sending = 0;
            for (auto *item : test::allItems(view.window->contentItem()))
                sending += item->isVisible() && item->objectName() == QStringLiteral("sendingRing") ? 1 : 0;
            EXPECT_EQ(sending, 10) << "every waiting message shows that it is being sent";
        }

        // Left alone: the blink's timers fire at most every 500 ms, so the frames stay far below
        // eight a second even when the machine is slow; a running animation renders one per tick.
        const int before = frames;
        QElapsedTimer window;
        window.start();
        QTest::qWait(1500);
        const double seconds = window.elapsed() / 1000.0;
        const int rendered = frames - before;
        EXPECT_LE(rendered, 8 * seconds + 4) << qPrintable(what) << ": " << rendered << " frames in " << seconds << " s";
    }
}

// A GIF just out of view (its row made, in the list's cache above the viewport) leaves the window
// still: it pauses as it leaves the view, and again while the window is minimised, and plays again
// when it comes back. The cursor's blink is turned off, so an idle screen draws no frame at all.
TEST_F(IdleFramesTest, AGifJustOutOfViewOrInAMinimisedWindowDrawsNothing)
{
    QFile fixture(QStringLiteral(TOLVIC_SOURCE_DIR "/testing/server/fixtures/gifs/tolvicSpinner01.gif"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray gifBytes = fixture.readAll();
    test::FakeHttpServer server;
    server.setHandler([&](const test::FakeHttpServer::Request &) {
        test::FakeHttpServer::Response response;
        response.body = gifBytes;
        response.headers = {{"Content-Type", "image/gif"}};
        return response;
    });
    ServiceEndpoints endpoints;
    endpoints.gifMediaBaseUrl = server.url(QStringLiteral("/gifs")).toString();
    ServiceRegistry::instance().put<ServiceEndpoints>(std::make_shared<ServiceEndpoints>(endpoints));
    GifView::clearCache();
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    QGuiApplication::styleHints()->setCursorFlashTime(0);

    view = startRootView(AppRoute::messages, true, false);
    ASSERT_NE(view.window, nullptr);
    view.window->resize(1280, 720);
    QObject::connect(view.window, &QQuickWindow::frameSwapped, view.window, [this] { ++frames; });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.window));
    view.router->replaceAll(QStringLiteral("/messages"), QVariant(kGif));
    QQuickItem *list = nullptr;
    QPointer<GifView> gif;
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            for (QQuickItem *item : test::allItems(view.window->contentItem())) {
                if (item->objectName() == QStringLiteral("messageList") && item->isVisible())
                    list = item;
                if (auto *found = qobject_cast<GifView *>(item))
                    gif = found;
            }
            return list && test::shows(view.window->contentItem(), QStringLiteral("line 7")) && gif && gif->status() == GifView::Ready;
        },
        60000));
    const auto sceneRect = [](QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    // Moves the list's content so that the GIF's lower edge stands `below` pixels under the list's
    // upper edge (negative: above it, out of view).
    const auto placeGif = [&](double below) {
        return test::processEventsUntil(
            [&] {
                const double shift = (sceneRect(list).top() + below) - sceneRect(gif).bottom();
                list->setProperty("contentY", list->property("contentY").toDouble() - shift);
                test::settle(view.window);
                return std::abs(sceneRect(gif).bottom() - (sceneRect(list).top() + below)) < 1;
            },
            30000);
    };
    // The list has come to rest at its newest message (opening scrolls it there).
    ASSERT_TRUE(test::processEventsUntil([&] { return test::restsAtEnd(list); }, 30000));

    // In view: it plays.
    ASSERT_TRUE(placeGif(150));
    const int seen = gif->frameChanges();
    ASSERT_TRUE(test::processEventsUntil([&] { return gif->playing() && gif->frameChanges() >= seen + 2; }, 30000));

    // Just out of view, its row still made: it pauses, and the window draws nothing more.
    // Rows around it can still be taking their height (their parts load one by one on a loaded
    // machine) and carry it back into view, where it rightly plays: it is placed again until it
    // stays out of view, paused, through a calm spell.
    bool placed = false;
    for (int attempt = 0; attempt < 20 && !placed; ++attempt) {
        ASSERT_TRUE(placeGif(-20));
        ASSERT_TRUE(gif) << "the GIF's row is still made";
        ASSERT_TRUE(test::processEventsUntil([&] { return !gif->playing(); }, 30000)) << "the GIF plays out of view";
        waitUntilCalm();
        placed = gif && !gif->playing() && std::abs(sceneRect(gif).bottom() - (sceneRect(list).top() - 20)) < 1;
    }
    ASSERT_TRUE(placed) << "the rows around the GIF never came to rest";
    const int before = frames;
    const int gifFrames = gif->frameChanges();
    const double restingY = list->property("contentY").toDouble();
    QElapsedTimer window;
    window.start();
    QTest::qWait(1500);
    EXPECT_LE(frames - before, 2) << frames - before << " frames in " << window.elapsed() << " ms; the GIF "
                                  << (gif->playing() ? "plays" : "is paused") << " and changed its picture "
                                  << gif->frameChanges() - gifFrames << " times; the list moved by "
                                  << list->property("contentY").toDouble() - restingY << " px; its lower edge is "
                                  << sceneRect(gif).bottom() - sceneRect(list).top() << " px under the list's upper edge";
    ASSERT_TRUE(gif) << "the GIF's row is still made";

    // Back in view it plays; the window minimised, it pauses; shown again, it plays.
    ASSERT_TRUE(placeGif(150));
    ASSERT_TRUE(test::processEventsUntil([&] { return gif->playing(); }, 30000));
    view.window->showMinimized();
    if (view.window->visibility() == QWindow::Minimized) {
        EXPECT_TRUE(test::processEventsUntil([&] { return !gif->playing(); }, 30000));
        view.window->showNormal();
        EXPECT_TRUE(test::processEventsUntil([&] { return gif->playing(); }, 30000));
    }
    view.window->hide();
    EXPECT_TRUE(test::processEventsUntil([&] { return !gif->playing(); }, 30000)) << "the GIF plays in a hidden window";
    view.window->show();
    EXPECT_TRUE(test::processEventsUntil([&] { return gif->playing(); }, 30000));
    QGuiApplication::styleHints()->setCursorFlashTime(flashTime);
    // Off to the contacts while the window still draws, as the other test ends: the conversation's
    // pane goes with a frame to come, and Qt Quick frees its pictures' textures with that frame.
    // (Torn down with the engine after its window, they would wait for a frame that never comes.)
    view.router->replaceAll(QStringLiteral("/contacts"), QVariant());
    ASSERT_TRUE(test::processEventsUntil([&] { return test::shows(view.window->contentItem(), QStringLiteral("Bo Berg")); }, 60000));
    waitUntilCalm();
}

} // namespace
} // namespace tolvic
