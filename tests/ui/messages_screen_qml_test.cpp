// The messages screen's QML offscreen over a real database full of hostile texts: it loads
// cleanly at both sizes, light and dark; tiles, bubbles and headers show what the view models
// hold, nothing as markup and nothing of a protected message; Escape, the back arrow, links, the
// burn card and the options menu work through the window.
#include "backend/service_registry.h"
#include "held_toasts.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/conversation/span_text.h"
#include "ui/components/toast_host.h"
#include "ui/messages/conversations_view_model.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
using test::click;
using test::findNamed;
using test::localTime;
using test::ScreenUnderTest;
using test::shows;

const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");
const QString kOverride = QStringLiteral("\u202Eexe.txt");
const QString kSecret = QStringLiteral("SECRET-PROTECTED-TEXT");
const QString kOpen = QStringLiteral("c-ann");

// Takes the place of the system's URL handler.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QStringList urls;
    Q_INVOKABLE void open(const QUrl &url) { urls.append(url.toString()); }
};

QStringList everyText(QQuickItem *root)
{
    QStringList texts;
    for (auto *item : test::allItems(root)) {
        const QVariant text = item->property("text");
        if (text.isValid())
            texts.append(text.toString());
        if (QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item))
            texts.append(accessible->text(QAccessible::Name));
    }
    return texts;
}

// Message options menus that exist under `root`'s items, open or not (each belongs to its row).
int messageOptionsMenus(QQuickItem *root)
{
    int count = 0;
    for (auto *item : test::allItems(root)) {
        for (QObject *child : item->children())
            count += child->inherits("QQuickMenu") && child->property("title").toString() == QStringLiteral("Message options") ? 1 : 0;
    }
    return count;
}

class MessagesScreenTest : public ::testing::Test {
protected:
    MessagesScreenTest()
    {
        toasts.makeActive();
        const QDateTime day1 = localTime(2026, 3, 9, 23, 50);
        const QDateTime day2 = localTime(2026, 3, 10, 0, 10);
        world.addUser(QStringLiteral("ann"), kHostile, QStringLiteral("Lee"));
        world.addUser(QStringLiteral("rtl"), kOverride, QString(300, u'W'));
        world.addConversation(kOpen, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("ann")}, day1);
        world.addConversation(QStringLiteral("c-rtl"), ConversationType::oneToOne, std::nullopt,
                              {test::ScreenWorld::kMe, QStringLiteral("rtl")}, day1);
        world.addConversation(QStringLiteral("g-untitled"), ConversationType::group, std::nullopt,
                              {test::ScreenWorld::kMe, QStringLiteral("ann")}, day1.addSecs(-60));
        world.addConversation(QStringLiteral("g-long"), ConversationType::group, QString(300, u'G') + kHostile, {test::ScreenWorld::kMe},
                              day1.addSecs(-120));

        std::vector<Seeded> seededMessages;
        const auto add = [&](const QString &id, const QDateTime &at, const QString &sender, const QString &text) -> Seeded & {
            Seeded seeded;
            seeded.id = id;
            seeded.conversationId = kOpen;
            seeded.senderId = sender;
            seeded.createdAt = at;
            seeded.text = text;
            seededMessages.push_back(seeded);
            return seededMessages.back();
        };
        add(QStringLiteral("hostile"), day1, QStringLiteral("ann"), kHostile + QStringLiteral(" ") + kOverride);
        add(QStringLiteral("deleted"), day1.addSecs(60), QStringLiteral("ann"), QStringLiteral("gone")).deletedAt = day1;
        add(QStringLiteral("burnt"), day1.addSecs(120), test::ScreenWorld::kMe, QStringLiteral("burnt")).timedOutAt = day1;
        Seeded &link = add(QStringLiteral("link"), day2, QStringLiteral("ann"), QStringLiteral("@Mia see example.com/path. ok"));
        link.mentions = {{test::ScreenWorld::kMe, 0, 4}, {test::ScreenWorld::kMe, 5, 999}};
        add(QStringLiteral("card"), day2.addSecs(60), QStringLiteral("ann"), QStringLiteral("burns")).burnDuration = 5000;
        Seeded &secret = add(QStringLiteral("secret"), day2.addSecs(120), QStringLiteral("ann"), kSecret);
        secret.channel = MessageChannel::tolvicOn;
        Seeded &mine = add(QStringLiteral("mine"), day2.addSecs(180), test::ScreenWorld::kMe, QStringLiteral("my reply"));
        mine.recipients = {{QStringLiteral("ann"), MessageRecipientStatus::read}};
        mine.withGeofence = true;
        world.addMessages(seededMessages);
        Seeded rtlMessage;
        rtlMessage.id = QStringLiteral("rtl-1");
        rtlMessage.conversationId = QStringLiteral("c-rtl");
        rtlMessage.senderId = QStringLiteral("rtl");
        rtlMessage.createdAt = day2.addSecs(240);
        rtlMessage.text = kOverride;
        world.addMessage(rtlMessage);
    }
    ~MessagesScreenTest() override { test::useDarkPalette(std::nullopt); }

    std::unique_ptr<ScreenUnderTest> open(const std::shared_ptr<ConversationsViewModel> &model, QSize size)
    {
        auto screen = std::make_unique<ScreenUnderTest>(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                                        QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(model.get())}}, size);
        return screen;
    }

    // Waits until the window shows `text` (or stops showing it).
    static bool waitForText(ScreenUnderTest &screen, const QString &text, bool shown = true)
    {
        return test::processEventsUntil(
            [&] {
                test::settle(screen.window());
                return shows(screen.root(), text) == shown;
            },
            20000);
    }
    // Waits until every row of the open conversation has read its content and the list, grown
    // to its final height, rests at its newest end: a click then lands where it was aimed.
    static bool waitForEveryRow(ScreenUnderTest &screen)
    {
        for (const QString &text :
             {QStringLiteral("Message timed out"), QStringLiteral("Message deleted"), QStringLiteral("Burn After Reading Message"),
              QStringLiteral("Click to view"), QStringLiteral("my reply"), QStringLiteral("example.com"), kHostile}) {
            if (!waitForText(screen, text))
                return false;
        }
        return restsAtItsEnd(screen);
    }
    // Waits until the message list has come to rest where its newest row meets its lower edge (it
    // scrolls there when the conversation opens).
    static bool restsAtItsEnd(ScreenUnderTest &screen)
    {
        return test::processEventsUntil(
            [&] {
                test::settle(screen.window());
                return test::restsAtEnd(findNamed(screen.root(), QStringLiteral("messageList")));
            },
            20000);
    }
    static bool waitForNamed(ScreenUnderTest &screen, const QString &name, int count)
    {
        return test::processEventsUntil(
            [&] {
                test::settle(screen.window());
                return int(test::allNamed(screen.root(), name).size()) == count;
            },
            20000);
    }

    test::ScreenWorld world;
    test::HeldToasts toasts;
};

TEST_F(MessagesScreenTest, LoadsCleanWithHostileTextsAtBothSizesLightAndDark)
{
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
            const QString what = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
            test::QtWarningCapture warnings;
            auto model = std::make_shared<ConversationsViewModel>(kOpen);
            auto screen = open(model, size);
            ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
            ASSERT_TRUE(waitForText(*screen, QStringLiteral("Message timed out"))) << qPrintable(what);
            // Every message form of the open conversation, each day under its header.
            for (const QString &text : {QStringLiteral("Message deleted"), QStringLiteral("Burn After Reading Message"),
                                        QStringLiteral("Click to view"), QStringLiteral("09 March 2026"), QStringLiteral("10 March 2026")})
                EXPECT_TRUE(test::processEventsUntil(
                    [&] {
                        test::settle(screen->window());
                        return test::shows(screen->root(), text);
                    },
                    20000))
                    << qPrintable(text + QStringLiteral(" at ") + what);
            // Each row reads its own content: the text comes when its read does.
            QQuickItem *hostile = nullptr;
            test::processEventsUntil(
                [&] {
                    test::settle(screen->window());
                    hostile = findNamed(screen->root(), QStringLiteral("messageText"),
                                        [](QQuickItem *item) { return item->property("text").toString().startsWith(kHostile); });
                    return hostile != nullptr;
                },
                20000);
            ASSERT_NE(hostile, nullptr) << qPrintable(what);
            EXPECT_EQ(hostile->property("lineCount").toInt(), 1) << "markup would have taken no room";
            EXPECT_EQ(int(test::allNamed(screen->root(), QStringLiteral("protectedMessage")).size()), 1);
            EXPECT_FALSE(everyText(screen->root()).join(u'\n').contains(kSecret)) << "a protected message shows nothing of its text";
            EXPECT_NE(findNamed(screen->root(), QStringLiteral("messageStatusIcon")), nullptr);

            // In one pane the conversation takes the whole window; in two the list is beside it.
            if (size.width() > 600) {
                ASSERT_TRUE(waitForNamed(*screen, QStringLiteral("conversationTile"), 4)) << qPrintable(what);
                EXPECT_TRUE(waitForText(*screen, QStringLiteral("Unknown Group Chat")));
                EXPECT_TRUE(waitForText(*screen, kHostile + QStringLiteral(" Lee")));
                EXPECT_TRUE(waitForText(*screen, kOverride));
                // My newest message in the open conversation has been read: the tile says so.
                auto *status = findNamed(screen->root(), QStringLiteral("tileStatus"));
                ASSERT_NE(status, nullptr) << qPrintable(what);
                EXPECT_EQ(test::accessibleName(status).value_or(QStringLiteral("(not read)")), QStringLiteral("Read"));
            } else {
                EXPECT_EQ(int(test::allNamed(screen->root(), QStringLiteral("conversationTile")).size()), 0);
                // One bar: the conversation's header, at the top of the window, holds the back
                // arrow; no page bar above it.
                EXPECT_EQ(findNamed(screen->root(), QStringLiteral("topBarTitle")), nullptr);
                auto *header = findNamed(screen->root(), QStringLiteral("conversationHeader"));
                auto *back = findNamed(screen->root(), QStringLiteral("backButton"));
                ASSERT_NE(header, nullptr);
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(header->mapToScene(QPointF(0, 0)).y(), 0) << qPrintable(what);
                EXPECT_TRUE(header->isAncestorOf(back));
                EXPECT_EQ(test::accessibleName(back).value_or(QString()), QStringLiteral("Back"));
            }
            // The pane's controls (calls, options, the composer and its icons) come with the
            // conversation's own state, read apart from the rows: the composer stands for them all.
            ASSERT_TRUE(waitForNamed(*screen, QStringLiteral("composerField"), 1)) << qPrintable(what);
            test::settle(screen->window());
            EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n')) << qPrintable(what);
            EXPECT_TRUE(test::richTextItems(screen->root()).isEmpty()) << qPrintable(test::richTextItems(screen->root()).join(u'\n'));
            EXPECT_TRUE(test::controlsWithoutAccessibleName(screen->root()).isEmpty())
                << qPrintable(test::controlsWithoutAccessibleName(screen->root()).join(u'\n'));
            // Tab reaches the search field, the new-conversation button, the conversation list (one
            // stop for its tiles), the burn card
            // and the navigation bar (and, in one pane, the back arrow), and in the pane the two
            // call buttons, the options, the composer's field, emoji and record buttons, "Add
            // attachment", "Take a photo", the burn timer, the geofence and the channel button; each
            // shows its keyboard focus.
            EXPECT_EQ(test::tabReachableItems(screen->root()).size(), size.width() > 600 ? 18u : 13u) << qPrintable(what);
            const QStringList unfocused = test::controlsWithoutVisibleFocus(screen->window(), screen->root());
            EXPECT_TRUE(unfocused.isEmpty()) << qPrintable(what) << ":\n" << qPrintable(unfocused.join(u'\n'));
        }
    }
}

TEST_F(MessagesScreenTest, TwoPanesAbove600OneAt600AndBackOrEscapeCloseTheConversation)
{
    auto model = std::make_shared<ConversationsViewModel>(std::nullopt);
    auto screen = open(model, QSize(601, 600));
    ASSERT_TRUE(waitForNamed(*screen, QStringLiteral("conversationTile"), 4));
    EXPECT_TRUE(screen->find(QStringLiteral("masterPane"))->isVisible());
    EXPECT_TRUE(screen->find(QStringLiteral("detailPane"))->isVisible());

    // A tile opens its conversation, highlighted.
    auto *tile = findNamed(screen->root(), QStringLiteral("conversationTile"),
                           [](QQuickItem *item) { return item->property("conversationId").toString() == kOpen; });
    ASSERT_NE(tile, nullptr);
    click(tile);
    EXPECT_EQ(model->state().selectedConversationId, kOpen);
    EXPECT_TRUE(tile->property("isSelected").toBool());
    ASSERT_TRUE(waitForText(*screen, QStringLiteral("Message deleted")));
    // (Once per row is the message list's own test: a row made again before the stored receipt
    // reaches it may ask again.)
    EXPECT_TRUE(test::processEventsUntil([&] { return world.messages->markedRead.contains(QStringLiteral("link")); }, 20000))
        << "shown rows of others are marked read";
    EXPECT_FALSE(world.messages->markedRead.contains(QStringLiteral("secret")));
    EXPECT_FALSE(world.messages->markedRead.contains(QStringLiteral("card")));

    // Escape while the search field has the focus closes it too.
    auto *search = findNamed(screen->root(), QStringLiteral("searchField"));
    ASSERT_NE(search, nullptr);
    search->forceActiveFocus();
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    test::settle(screen->window());
    EXPECT_EQ(model->state().selectedConversationId, std::nullopt);
    EXPECT_FALSE(test::shows(screen->root(), QStringLiteral("Message deleted")));

    // At 600 the open conversation takes the window; the back arrow brings the list back.
    screen->resize(QSize(600, 600));
    model->selectConversation(kOpen);
    ASSERT_TRUE(waitForText(*screen, QStringLiteral("Message deleted")));
    EXPECT_FALSE(screen->find(QStringLiteral("masterPane"))->isVisible());
    EXPECT_EQ(int(test::allNamed(screen->root(), QStringLiteral("conversationTile")).size()), 0);
    auto *back = findNamed(screen->root(), QStringLiteral("backButton"));
    ASSERT_NE(back, nullptr);
    click(back);
    EXPECT_EQ(model->state().selectedConversationId, std::nullopt);
    ASSERT_TRUE(waitForNamed(*screen, QStringLiteral("conversationTile"), 4));

    // A search that matches nothing shows the empty view.
    search = findNamed(screen->root(), QStringLiteral("searchField"));
    search->forceActiveFocus();
    for (char c : {'z', 'z', 'z'})
        QTest::keyClick(screen->window(), c);
    EXPECT_EQ(model->state().searchQuery, QStringLiteral("zzz"));
    EXPECT_TRUE(waitForText(*screen, QStringLiteral("No conversations")));
    EXPECT_TRUE(test::shows(screen->root(), QStringLiteral("Start a conversation to see it here")));
    EXPECT_EQ(search->property("maximumLength").toInt(), 50);
}

TEST_F(MessagesScreenTest, EscapeIsLeftToAnOpenMenuAndTheMenuActs)
{
    auto model = std::make_shared<ConversationsViewModel>(kOpen);
    auto screen = open(model, QSize(1280, 720));
    ASSERT_TRUE(waitForEveryRow(*screen));
    auto *text = findNamed(screen->root(), QStringLiteral("messageText"),
                           [](QQuickItem *item) { return item->property("text").toString().startsWith(kHostile); });
    ASSERT_NE(text, nullptr);
    // The rows hold no options menu until one is asked for, and let it go once it has closed.
    EXPECT_EQ(messageOptionsMenus(screen->window()->contentItem()), 0);
    click(text, Qt::RightButton, QPointF(4, 4));
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            return findNamed(screen->window()->contentItem(), QStringLiteral("messageOption1")) != nullptr;
        },
        20000));
    EXPECT_NE(findNamed(screen->window()->contentItem(), QStringLiteral("messageOption0")), nullptr);
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    test::settle(screen->window());
    EXPECT_EQ(model->state().selectedConversationId, kOpen) << "Escape closed the menu, not the conversation";
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            return findNamed(screen->window()->contentItem(), QStringLiteral("messageOption1")) == nullptr;
        },
        20000));
    EXPECT_TRUE(test::processEventsUntil([&] { return messageOptionsMenus(screen->window()->contentItem()) == 0; }, 20000));

    click(text, Qt::RightButton, QPointF(4, 4));
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            return findNamed(screen->window()->contentItem(), QStringLiteral("messageOption1")) != nullptr;
        },
        20000));
    EXPECT_EQ(messageOptionsMenus(screen->window()->contentItem()), 1);
    test::chooseNamed(screen->window(), QStringLiteral("messageOption1"));
    EXPECT_TRUE(test::processEventsUntil([&] { return world.messages->deleted == QStringList{QStringLiteral("hostile")}; }, 20000));
    EXPECT_TRUE(waitForNamed(*screen, QStringLiteral("deletedMessageText"), 2));

    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            return findNamed(screen->window()->contentItem(), QStringLiteral("messageOption1")) == nullptr;
        },
        20000));

    // The release of Escape does nothing; a press does.
    QTest::keyRelease(screen->window(), Qt::Key_Escape);
    EXPECT_EQ(model->state().selectedConversationId, kOpen);
    QTest::keyPress(screen->window(), Qt::Key_Escape);
    EXPECT_EQ(model->state().selectedConversationId, std::nullopt);
    QTest::keyRelease(screen->window(), Qt::Key_Escape);
}

TEST_F(MessagesScreenTest, ALinkOpensItsAddressAndTheBurnCardCountsDownToTimedOut)
{
    auto model = std::make_shared<ConversationsViewModel>(kOpen);
    auto screen = open(model, QSize(1280, 720));
    // The composer takes its place below the list first (the list keeps its end in view).
    ASSERT_TRUE(waitForNamed(*screen, QStringLiteral("composerField"), 1));
    ASSERT_TRUE(waitForEveryRow(*screen));
    auto *text = findNamed(screen->root(), QStringLiteral("messageText"),
                           [](QQuickItem *item) { return item->property("text").toString().contains(QStringLiteral("example.com")); });
    ASSERT_NE(text, nullptr);
    auto *spans = qobject_cast<SpanText *>(text);
    ASSERT_NE(spans, nullptr);
    // The mention is drawn bold, the link is not, and the range past the text's end styles nothing.
    EXPECT_EQ(spans->boldTexts(), QStringList{QStringLiteral("@Mia")});
    QPointF onLink(-1, -1);
    for (qreal x = 0; x < spans->width(); x += 1) {
        if (spans->linkAt(QPointF(x, spans->height() / 2)) >= 0) {
            onLink = QPointF(x + 2, spans->height() / 2);
            break;
        }
    }
    ASSERT_GE(onLink.x(), 0);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    click(text, Qt::LeftButton, onLink);
    click(text, Qt::LeftButton, QPointF(2, spans->height() / 2)); // the mention: nothing
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(catcher.urls, QStringList{QStringLiteral("https://example.com/path")});

    auto *card = findNamed(screen->root(), QStringLiteral("barMessageCard"));
    ASSERT_NE(card, nullptr);
    click(card);
    ASSERT_TRUE(test::processEventsUntil([&] { return world.messages->opened == QStringList{QStringLiteral("card")}; }, 20000));
    ASSERT_TRUE(waitForText(*screen, QStringLiteral("00:05")));
    EXPECT_FALSE(test::shows(screen->root(), QStringLiteral("Click to view")));
    EXPECT_TRUE(waitForText(*screen, QStringLiteral("burns")));
    EXPECT_FALSE(world.messages->markedRead.contains(QStringLiteral("card"))) << "opening marks it read, not showing it";
    world.clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(waitForText(*screen, QStringLiteral("00:03")));
    world.clock.advance(std::chrono::seconds(3));
    EXPECT_TRUE(waitForNamed(*screen, QStringLiteral("timedOutMessageText"), 2));
    EXPECT_FALSE(shows(screen->root(), QStringLiteral("burns")));
}

// A conversation shorter than its pane, opened in a window that then makes room for the composer:
// the list must not be left beyond its end, where the next press would spring it back and move
// the message away from under the pointer.
TEST_F(MessagesScreenTest, AShortConversationRestsAtItsEndSoTheFirstRightClickOpensTheMenu)
{
    auto model = std::make_shared<ConversationsViewModel>(QStringLiteral("c-rtl"));
    auto screen = open(model, QSize(1280, 720));
    QQuickItem *text = nullptr;
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            text = findNamed(screen->root(), QStringLiteral("messageText"),
                             [](QQuickItem *item) { return item->property("text").toString() == kOverride; });
            return text != nullptr;
        },
        20000));
    EXPECT_TRUE(restsAtItsEnd(*screen)) << "the list rests beyond its end";

    ASSERT_TRUE(test::standsStill(text));
    const qreal before = text->mapToScene(QPointF(0, 0)).y();
    click(text, Qt::RightButton, QPointF(4, 4));
    EXPECT_EQ(text->mapToScene(QPointF(0, 0)).y(), before) << "the press moved the message";
    EXPECT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            return findNamed(screen->window()->contentItem(), QStringLiteral("messageOption0")) != nullptr;
        },
        20000));
}

TEST_F(MessagesScreenTest, GroupMessagesOfOthersNameTheirSender)
{
    Seeded inGroup;
    inGroup.id = QStringLiteral("g1");
    inGroup.conversationId = QStringLiteral("g-untitled");
    inGroup.senderId = QStringLiteral("ann");
    inGroup.createdAt = localTime(2026, 3, 10, 8, 0);
    inGroup.text = QStringLiteral("hello group");
    Seeded mine = inGroup;
    mine.id = QStringLiteral("g2");
    mine.senderId = test::ScreenWorld::kMe;
    mine.text = QStringLiteral("my answer");
    world.addMessages({inGroup, mine});
    auto model = std::make_shared<ConversationsViewModel>(QStringLiteral("g-untitled"));
    auto screen = open(model, QSize(1280, 720));
    ASSERT_TRUE(waitForText(*screen, QStringLiteral("my answer")));
    // The sender's name as it is stored (first and last name), as plain text, once: not above my own message.
    // It comes once the sender has been looked up (the list of conversations may show it sooner).
    const auto senderLabels = [&] {
        int labels = 0;
        for (auto *item : test::allItems(findNamed(screen->root(), QStringLiteral("messageList"))))
            labels +=
                item->isVisible() && item->inherits("QQuickText") && item->property("text").toString() == kHostile + QStringLiteral(" Lee");
        return labels;
    };
    EXPECT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            return senderLabels() > 0;
        },
        20000));
    EXPECT_EQ(senderLabels(), 1);
    EXPECT_TRUE(test::richTextItems(screen->root()).isEmpty());
}

TEST_F(MessagesScreenTest, AGroupsOptionsMenuOpensItsGroupInfo)
{
    auto model = std::make_shared<ConversationsViewModel>(QStringLiteral("g-untitled"));
    auto screen = open(model, QSize(1280, 720));
    test::QtWarningCapture warnings;
    QQuickItem *options = nullptr;
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            options = findNamed(screen->root(), QStringLiteral("conversationOptionsButton"));
            return options != nullptr && options->isEnabled();
        },
        20000));
    click(options);
    test::choose(screen->window(), QStringLiteral("Group Info"), QAccessible::MenuItem);
    EXPECT_TRUE(test::processEventsUntil(
        [&] {
            test::settle(screen->window());
            return findNamed(screen->window()->contentItem(), QStringLiteral("groupInfoTitle")) != nullptr;
        },
        20000));
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

TEST_F(MessagesScreenTest, TheVerifiedFlagUnblursProtectedMessages)
{
    auto model = std::make_shared<ConversationsViewModel>(kOpen);
    auto screen = open(model, QSize(1280, 720));
    ASSERT_TRUE(waitForNamed(*screen, QStringLiteral("protectedMessage"), 1));
    QObject *controller = nullptr;
    for (auto *item : test::allItems(screen->root())) {
        if (QObject *c = item->property("controller").value<QObject *>(); c && c->inherits("tolvic::MessageListController"))
            controller = c;
    }
    ASSERT_NE(controller, nullptr);
    controller->setProperty("isFaceVerified", true);
    EXPECT_TRUE(waitForText(*screen, kSecret));
    EXPECT_EQ(int(test::allNamed(screen->root(), QStringLiteral("protectedMessage")).size()), 0);
    EXPECT_TRUE(test::processEventsUntil([&] { return world.messages->markedRead.contains(QStringLiteral("secret")); }, 20000));
    controller->setProperty("isFaceVerified", false);
    EXPECT_TRUE(waitForText(*screen, kSecret, false));
}

} // namespace
} // namespace tolvic

#include "messages_screen_qml_test.moc"
