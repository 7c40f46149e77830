// The conversation pane's QML offscreen, driven through the window like a user: the composer with
// its mention overlay and Escape, Enter and the draft, the reply strip and the quote header, the
// burn timer, the options with their dialogs, message and user information.
#include "backend/platform/connectivity_monitor.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/service_registry.h"
#include "held_toasts.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "pane_conversation_repository.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/composer/chat_input_controller.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/conversation/message_list_view_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTextOption>
#include <QTextDocument>
#include <QWheelEvent>
#include <QQuickTextDocument>

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
using test::choose;
using test::chooseNamed;
using test::click;
using test::findAccessible;
using test::findNamed;
using test::localTime;
using test::ScreenUnderTest;
using test::shows;

const QString kMe = QStringLiteral("me");
const QString kGroup = QStringLiteral("g-team");
const QString kDirect = QStringLiteral("c-ann");
const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");

// The popup (menu, dialog) of that object name in the window.
QObject *popupNamed(QQuickWindow *window, const QString &name)
{
    return window->contentItem()->findChild<QObject *>(name);
}

// Whether the popup has opened: its enter transition is over, so it takes clicks where it shows.
bool opened(QQuickWindow *window, const QString &name)
{
    QObject *popup = popupNamed(window, name);
    return popup != nullptr && popup->property("opened").toBool();
}

// The view model of the message row that shows `item`.
QObject *rowViewModelOf(QQuickItem *item)
{
    for (QQuickItem *parent = item; parent != nullptr; parent = parent->parentItem()) {
        if (QObject *row = parent->property("rowViewModel").value<QObject *>())
            return row;
    }
    return nullptr;
}

// The visible message text in `list` that starts with `start`.
QQuickItem *messageTextStartingWith(QQuickItem *list, const QString &start)
{
    for (auto *item : test::allItems(list)) {
        if (item->objectName() == QStringLiteral("messageText") && item->isVisible() && item->property("text").toString().startsWith(start))
            return item;
    }
    return nullptr;
}

// Whether all of `item` lies inside the list's viewport.
bool whollyInside(QQuickItem *list, QQuickItem *item)
{
    const QRectF view = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    return item != nullptr && view.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
}

// Where the list stands and where the text of the message `id` (starting with `start`) lies, for a
// failure message: not loaded, loaded without a row, or its place against the view.
std::string whereIs(QQuickItem *list, MessageListViewModel *viewModel, const QString &id, const QString &start)
{
    const QRectF view = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    QString seen = QStringLiteral("view %1..%2 at contentY %3 (origin %4, content height %5, moving %6); ")
                       .arg(view.top())
                       .arg(view.bottom())
                       .arg(list->property("contentY").toReal())
                       .arg(list->property("originY").toReal())
                       .arg(list->property("contentHeight").toReal())
                       .arg(list->property("moving").toBool());
    // The list's jump to a quoted message: under way (aimed again as rows grow) or ended.
    const QQuickItem *messages = list->parentItem();
    seen += QStringLiteral("jump %1 after %2 aims; ")
                .arg(messages->property("jumpMessageId").toString().isEmpty() ? QStringLiteral("ended") : QStringLiteral("under way"))
                .arg(messages->property("jumpCorrections").toInt());
    const int index = viewModel->indexOfMessage(id);
    if (index < 0) {
        seen += QStringLiteral("message %1 not loaded (%2 rows)").arg(id).arg(viewModel->model()->rowCount());
    } else if (QQuickItem *text = messageTextStartingWith(list, start)) {
        const QRectF where = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
        seen += QStringLiteral("its text (row %1) at %2..%3").arg(index).arg(where.top()).arg(where.bottom());
    } else {
        seen += QStringLiteral("row %1 loaded, no text of it laid out").arg(index);
    }
    return seen.toStdString();
}

// Called once a frame: whether the list stands still (no scroll animation or flick runs and its
// place has not changed over the last few frames).
struct ListStillness {
    explicit ListStillness(QQuickItem *view)
        : list(view)
        , scroll(view->parentItem()->findChild<QObject *>(QStringLiteral("messageListScroll")))
        , lastY(view->property("contentY").toReal())
    {
    }
    // The list's own scroll (to the newest message, to a quote) counts as moving: on a loaded
    // machine several checks can pass between two of its steps.
    bool operator()()
    {
        const qreal y = list->property("contentY").toReal();
        const bool scrolling = scroll == nullptr || scroll->property("running").toBool();
        still = y == lastY && !list->property("moving").toBool() && !scrolling ? still + 1 : 0;
        lastY = y;
        return still >= 5;
    }
    QQuickItem *list;
    QObject *scroll;
    qreal lastY;
    int still = 0;
};

class ConversationPaneQmlTest : public ::testing::Test {
protected:
    ConversationPaneQmlTest()
    {
        toasts.makeActive();
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Stone"));
        world.addConversation(kGroup, ConversationType::group, kHostile, {kMe, QStringLiteral("ann"), QStringLiteral("bob")},
                              localTime(2026, 3, 9, 8, 0));
        world.addConversation(kDirect, ConversationType::oneToOne, std::nullopt, {kMe, QStringLiteral("ann")}, localTime(2026, 3, 9, 8, 0));
        Seeded theirs;
        theirs.id = QStringLiteral("theirs");
        theirs.conversationId = kGroup;
        theirs.senderId = QStringLiteral("ann");
        theirs.createdAt = localTime(2026, 3, 9, 9, 0);
        theirs.text = QStringLiteral("the original ") + kHostile;
        Seeded mine = theirs;
        mine.id = QStringLiteral("mine");
        mine.senderId = kMe;
        mine.createdAt = localTime(2026, 3, 9, 9, 5);
        mine.text = QStringLiteral("my answer");
        mine.recipients = {{QStringLiteral("ann"), MessageRecipientStatus::read},
                           {QStringLiteral("bob"), MessageRecipientStatus::delivered}};
        world.addMessages({theirs, mine});
        world.setMessageColumn(QStringLiteral("mine"), QStringLiteral("quote_uuid"), QStringLiteral("theirs"));
        auto &registry = ServiceRegistry::instance();
        conversations = std::make_shared<test::PaneConversationRepository>(registry.find<ConversationRepository>());
        registry.put<ConversationRepository>(conversations);
    }
    ~ConversationPaneQmlTest() override
    {
        ServiceRegistry::instance().remove<ConversationsViewModel>();
        test::useDarkPalette(std::nullopt);
    }

    std::unique_ptr<ScreenUnderTest> open(const QString &conversation, QSize size = QSize(1280, 720))
    {
        screenModel = std::make_shared<ConversationsViewModel>(conversation);
        ServiceRegistry::instance().put<ConversationsViewModel>(screenModel);
        auto screen =
            std::make_unique<ScreenUnderTest>(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                              QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(screenModel.get())}}, size);
        return screen;
    }
    ConversationMessagesViewModel *paneViewModel(ScreenUnderTest &screen)
    {
        QQuickItem *pane = findNamed(screen.root(), QStringLiteral("conversationPane"));
        return pane ? pane->property("viewModel").value<ConversationMessagesViewModel *>() : nullptr;
    }
    // Every wait ends once its condition holds; the budget is for a loaded machine.
    bool waitUntil(ScreenUnderTest &screen, const std::function<bool()> &done)
    {
        return test::processEventsUntil(
            [&] {
                test::settle(screen.window());
                return done();
            },
            120000);
    }
    // Bob's messages a second apart around `original` (the original's own second left free): 300
    // before it and 130 after it. Returns how many.
    int addFillersAround(const QDateTime &original)
    {
        std::vector<Seeded> fillers;
        for (int i = -300; i <= 130; ++i) {
            if (i == 0)
                continue;
            Seeded seeded;
            seeded.id = QStringLiteral("bob%1").arg(i);
            seeded.conversationId = kGroup;
            seeded.senderId = QStringLiteral("bob");
            seeded.createdAt = original.addSecs(i);
            seeded.text = QStringLiteral("filler %1").arg(i);
            fillers.push_back(seeded);
        }
        world.addMessages(fillers);
        return int(fillers.size());
    }
    // Bob's message of 90 lines between the original and my answer, taller than the list.
    void addTallMessage()
    {
        Seeded tall;
        tall.id = QStringLiteral("tall");
        tall.conversationId = kGroup;
        tall.senderId = QStringLiteral("bob");
        tall.createdAt = localTime(2026, 3, 9, 9, 2);
        for (int line = 1; line <= 90; ++line)
            tall.text += QStringLiteral("line %1 of a long message\n").arg(line);
        world.addMessages({tall});
    }
    QQuickItem *field(ScreenUnderTest &screen) { return findNamed(screen.root(), QStringLiteral("composerField")); }
    QString fieldText(ScreenUnderTest &screen) { return field(screen)->property("text").toString(); }
    void type(ScreenUnderTest &screen, const QString &text)
    {
        for (QChar c : text)
            QTest::keyClick(screen.window(), c.toLatin1());
        test::settle(screen.window());
    }

    test::ScreenWorld world;
    test::HeldToasts toasts;
    std::shared_ptr<test::PaneConversationRepository> conversations;
    std::shared_ptr<ConversationsViewModel> screenModel;
};

// Reports what the test says; a check answers with the last report.
class ReportingMonitor final : public ConnectivityMonitor {
public:
    QList<ConnectionKind> current{ConnectionKind::none};
    QCoro::Task<QList<ConnectionKind>> checkConnectivity() override
    {
        QList<ConnectionKind> copy = current;
        co_return copy;
    }
    void report(QList<ConnectionKind> kinds)
    {
        current = kinds;
        emit connectivityChanged(kinds);
    }
};

TEST_F(ConversationPaneQmlTest, TheScreenSaysNoNetworkConnectionWhileTheListenerSaysOffline)
{
    auto monitor = std::make_shared<ReportingMonitor>();
    auto listener = std::make_shared<NetworkListenerRepositoryImpl>(monitor, world.clock);
    ServiceRegistry::instance().put<NetworkListenerRepository>(listener);
    // No route when the program starts: the monitor says none.
    test::runSync(listener->start());
    for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
        const QString what = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        auto screen = open(kGroup, size);
        ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
        auto *banner = findNamed(screen->root(), QStringLiteral("offlineBanner"));
        ASSERT_NE(banner, nullptr);
        const auto bannerShown = [&] { return banner->isVisible() && banner->height() > 0; };
        EXPECT_TRUE(waitUntil(*screen, [&] { return bannerShown() && shows(screen->root(), QStringLiteral("No network connection")); }))
            << qPrintable(what);
        // The server answers (a socket connect), whatever the monitor says: online.
        listener->serverReached();
        EXPECT_TRUE(waitUntil(*screen, [&] { return !bannerShown(); })) << qPrintable(what);
        // A route comes and goes away while the program runs (a repeated "none" alone would
        // leave what the server's answer set)...
        world.clock.advance(std::chrono::seconds(5));
        monitor->report({ConnectionKind::wifi});
        monitor->report({ConnectionKind::none});
        EXPECT_TRUE(waitUntil(*screen, bannerShown)) << qPrintable(what);
        // ...and comes back.
        monitor->report({ConnectionKind::wifi});
        EXPECT_TRUE(waitUntil(*screen, [&] { return !bannerShown(); })) << qPrintable(what);
        // The monitor says connected, but a connect fails for want of a network.
        listener->serverUnreachable();
        EXPECT_TRUE(waitUntil(*screen, bannerShown)) << qPrintable(what);
        world.clock.advance(std::chrono::seconds(5));
    }
    listener->stop();
    ServiceRegistry::instance().remove<NetworkListenerRepository>();
}

TEST_F(ConversationPaneQmlTest, LoadsCleanWithAHostileTitleAtBothSizesLightAndDark)
{
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
            const QString what = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
            test::QtWarningCapture warnings;
            auto screen = open(kGroup, size);
            ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
            ASSERT_TRUE(waitUntil(*screen, [&] { return shows(screen->root(), kHostile) && field(*screen) != nullptr; }))
                << qPrintable(what);
            auto *title = findNamed(screen->root(), QStringLiteral("conversationTitle"));
            ASSERT_NE(title, nullptr);
            EXPECT_EQ(title->property("text").toString(), kHostile);
            // The quote header of my answer names the original.
            EXPECT_TRUE(waitUntil(*screen, [&] { return findNamed(screen->root(), QStringLiteral("quoteHeader")) != nullptr; }));
            EXPECT_EQ(findNamed(screen->root(), QStringLiteral("voiceCallButton")), nullptr) << "no calls in a group";
            EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n')) << qPrintable(what);
            EXPECT_TRUE(test::richTextItems(screen->root()).isEmpty()) << qPrintable(test::richTextItems(screen->root()).join(u'\n'));
            EXPECT_TRUE(test::controlsWithoutAccessibleName(screen->root()).isEmpty())
                << qPrintable(test::controlsWithoutAccessibleName(screen->root()).join(u'\n'));
        }
    }
}

TEST_F(ConversationPaneQmlTest, TypingAMentionEscapeEnterAndTheDraft)
{
    auto screen = open(kGroup);
    ASSERT_TRUE(waitUntil(*screen, [&] { return field(*screen) != nullptr && field(*screen)->hasActiveFocus(); }));
    type(*screen, QStringLiteral("hi @bo"));
    // The field reads the group's members once it is there (a read on the database's thread): the
    // overlay comes when they are in, which can be after the last key.
    QQuickItem *overlay = nullptr;
    EXPECT_TRUE(waitUntil(*screen, [&] {
        overlay = findNamed(screen->window()->contentItem(), QStringLiteral("mentionOverlay"));
        return overlay != nullptr && findAccessible(overlay, QStringLiteral("Bob Stone")) != nullptr;
    }));
    ASSERT_NE(overlay, nullptr) << "the overlay shows the members";
    EXPECT_NE(findAccessible(overlay, QStringLiteral("Bob Stone")), nullptr);
    EXPECT_LT(overlay->mapToScene(QPointF(0, overlay->height())).y(), field(*screen)->mapToScene(QPointF(0, 0)).y()) << "above the field";

    // Escape closes only the overlay: the conversation and the draft stay.
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    test::settle(screen->window());
    EXPECT_EQ(findNamed(screen->window()->contentItem(), QStringLiteral("mentionOverlay")), nullptr);
    EXPECT_EQ(screenModel->state().selectedConversationId, kGroup);
    EXPECT_EQ(fieldText(*screen), QStringLiteral("hi @bo"));

    QTest::keyClick(screen->window(), Qt::Key_Backspace);
    type(*screen, QStringLiteral("o"));
    QTest::keyClick(screen->window(), Qt::Key_Tab);
    test::settle(screen->window());
    EXPECT_EQ(fieldText(*screen), QStringLiteral("hi @Bob Stone "));
    QTest::keyClick(screen->window(), Qt::Key_Return, Qt::ShiftModifier);
    type(*screen, QStringLiteral("ok"));
    EXPECT_EQ(fieldText(*screen), QStringLiteral("hi @Bob Stone \nok"));

    // A failed send keeps the draft and says so; a sent one empties the field.
    world.messages->failSend = [](const auto &) { return true; };
    QTest::keyClick(screen->window(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil(*screen, [&] { return toasts.rowCount() == 1; }));
    EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Failed to send message."));
    EXPECT_EQ(fieldText(*screen), QStringLiteral("hi @Bob Stone \nok"));
    world.messages->failSend = {};
    world.messages->sent.clear();
    QTest::keyClick(screen->window(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil(*screen, [&] { return fieldText(*screen).isEmpty(); }));
    ASSERT_EQ(world.messages->sent.size(), 1u);
    EXPECT_EQ(world.messages->sent[0].text->text, QStringLiteral("hi @Bob Stone \nok"));
    EXPECT_EQ(world.messages->sent[0].text->mentions, (QList<UserMention>{UserMention{QStringLiteral("bob"), 3, 10}}));

    // Escape with nothing open closes the conversation.
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    EXPECT_EQ(screenModel->state().selectedConversationId, std::nullopt);
}

TEST_F(ConversationPaneQmlTest, AHugePasteLandsInTheFieldAndStaysEditable)
{
    auto screen = open(kDirect);
    ASSERT_TRUE(waitUntil(*screen, [&] { return field(*screen) != nullptr && field(*screen)->hasActiveFocus(); }));
    // A megabyte of prose: words and line breaks, as pasted from a document.
    QString paste;
    while (paste.size() < (1 << 20))
        paste += QStringLiteral("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n");
    paste.truncate(1 << 20);
    QGuiApplication::clipboard()->setText(paste);
    QTest::keyClick(screen->window(), Qt::Key_V, Qt::ControlModifier);
    test::settle(screen->window());
    EXPECT_EQ(fieldText(*screen).size(), 1 << 20);
    QTest::keyClick(screen->window(), Qt::Key_Backspace);
    test::settle(screen->window());
    EXPECT_EQ(fieldText(*screen).size(), (1 << 20) - 1);
    QGuiApplication::clipboard()->clear();
}

// A word longer than any line makes the field break lines anywhere (at word boundaries Qt would
// look for a boundary through the rest of the word for every line: a pasted megabyte took it
// seconds per line), decided as the document announces the paste, before it lays the text out.
TEST_F(ConversationPaneQmlTest, AWordLongerThanAnyLineMakesTheFieldBreakAnywhere)
{
    auto screen = open(kDirect);
    ASSERT_TRUE(waitUntil(*screen, [&] { return field(*screen) != nullptr && field(*screen)->hasActiveFocus(); }));
    QQuickItem *text = field(*screen);
    auto *document = text->property("textDocument").value<QQuickTextDocument *>();
    ASSERT_NE(document, nullptr);
    int announcedMode = -1;
    QObject::connect(document->textDocument(), &QTextDocument::contentsChange, text,
                     [&] { announcedMode = text->property("wrapMode").toInt(); });
    const auto paste = [&](const QString &pasted) {
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(screen->window(), Qt::Key_V, Qt::ControlModifier);
        test::settle(screen->window());
    };
    EXPECT_EQ(text->property("wrapMode").toInt(), int(QTextOption::WrapAtWordBoundaryOrAnywhere));

    paste(QStringLiteral("hello ") + QString(ChatInputController::kLongWord, u'a'));
    EXPECT_EQ(announcedMode, int(QTextOption::WrapAtWordBoundaryOrAnywhere)) << "a word as long as the limit";
    paste(QStringLiteral("a there"));
    EXPECT_EQ(announcedMode, int(QTextOption::WrapAnywhere));
    EXPECT_EQ(text->property("wrapMode").toInt(), int(QTextOption::WrapAnywhere));
    EXPECT_EQ(fieldText(*screen), QStringLiteral("hello ") + QString(ChatInputController::kLongWord + 1, u'a') + QStringLiteral(" there"));

    // Without the long word the field breaks at word boundaries again.
    QTest::keyClick(screen->window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(screen->window(), Qt::Key_Backspace);
    test::settle(screen->window());
    EXPECT_EQ(fieldText(*screen), QString());
    EXPECT_EQ(text->property("wrapMode").toInt(), int(QTextOption::WrapAtWordBoundaryOrAnywhere));
    QGuiApplication::clipboard()->clear();
}

TEST_F(ConversationPaneQmlTest, ReplyStripQuoteNavigationBurnTimerAndChannel)
{
    auto screen = open(kGroup);
    ASSERT_TRUE(waitUntil(*screen, [&] { return paneViewModel(*screen) != nullptr && field(*screen) != nullptr; }));
    ConversationMessagesViewModel *model = paneViewModel(*screen);

    model->setQuotedMessageId(QStringLiteral("theirs"));
    ASSERT_TRUE(waitUntil(*screen, [&] {
        return shows(screen->root(), QStringLiteral("Replying to Ann Lee"))
               && findAccessible(screen->root(), QStringLiteral("Cancel reply")) != nullptr;
    }));
    click(findAccessible(screen->root(), QStringLiteral("Cancel reply")));
    ASSERT_TRUE(waitUntil(*screen, [&] { return model->state().quotedMessageId == std::nullopt; }));
    EXPECT_FALSE(shows(screen->root(), QStringLiteral("Replying to")));

    // A click on a quote header asks the list to scroll to the original (the header comes once
    // the quoted message has been read).
    ASSERT_TRUE(waitUntil(*screen, [&] { return findNamed(screen->root(), QStringLiteral("quoteHeader")) != nullptr; }));
    auto *header = findNamed(screen->root(), QStringLiteral("quoteHeader"));
    auto *list = findNamed(screen->root(), QStringLiteral("messageList"));
    ASSERT_NE(list, nullptr);
    QObject *controller = list->parentItem()->property("controller").value<QObject *>();
    ASSERT_NE(controller, nullptr);
    // The list has come to rest at its newest end (its first scroll there is animated, and a
    // running animation can look still over a few quick frames).
    ListStillness standsStill(list);
    ASSERT_TRUE(waitUntil(*screen, [&] { return test::restsAtEnd(list) && whollyInside(list, header) && standsStill(); }));
    QSignalSpy scrolled(controller, SIGNAL(scrollToIndexRequested(int, QString)));
    click(header);
    EXPECT_TRUE(waitUntil(*screen, [&] { return scrolled.count() == 1; }));

    // The burn timer: the dialog opens at "Once Read"; a second press switches it off at once.
    auto *burn = findAccessible(screen->root(), QStringLiteral("Burn After Reading"));
    ASSERT_NE(burn, nullptr);
    click(burn);
    ASSERT_TRUE(waitUntil(*screen, [&] {
        return opened(screen->window(), QStringLiteral("burnTimerDialog"))
               && shows(screen->window()->contentItem(), QStringLiteral("Message will delete after Once Read"));
    }));
    auto *slider = findNamed(screen->window()->contentItem(), QStringLiteral("burnTimerSlider"));
    ASSERT_NE(slider, nullptr);
    slider->setProperty("value", 1);
    EXPECT_TRUE(waitUntil(*screen, [&] { return shows(screen->window()->contentItem(), QStringLiteral("Message will delete after 5s")); }));
    chooseNamed(screen->window(), QStringLiteral("saveTimer"));
    ASSERT_TRUE(waitUntil(*screen, [&] { return model->state().burnDuration == BurnDuration::fiveSeconds; }));
    click(burn);
    ASSERT_TRUE(waitUntil(*screen, [&] { return model->state().burnDuration == std::nullopt; }));
    click(burn);
    ASSERT_TRUE(waitUntil(*screen, [&] {
        return opened(screen->window(), QStringLiteral("burnTimerDialog"))
               && shows(screen->window()->contentItem(), QStringLiteral("Message will delete after Once Read"));
    }));
    chooseNamed(screen->window(), QStringLiteral("closeBurnTimer"));
    ASSERT_TRUE(
        waitUntil(*screen, [&] { return !popupNamed(screen->window(), QStringLiteral("burnTimerDialog"))->property("visible").toBool(); }));
    EXPECT_EQ(model->state().burnDuration, std::nullopt);

    click(findAccessible(screen->root(), QStringLiteral("FR Mode")));
    EXPECT_TRUE(waitUntil(*screen, [&] { return model->state().channel == MessageChannel::tolvicOn; }));
}

// A click on a quote header brings the original into the list's view even when a message taller
// than the list lies between them: rows below the original load their text (and grow) only as the
// list reaches them.
TEST_F(ConversationPaneQmlTest, AQuoteClickBringsTheOriginalIntoViewPastAMessageTallerThanTheList)
{
    addTallMessage();

    for (QSize size : {QSize(1280, 720), QSize(600, 600)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        auto screen = open(kGroup, size);
        ASSERT_TRUE(waitUntil(*screen, [&] { return findNamed(screen->root(), QStringLiteral("quoteHeader")) != nullptr; }));
        QQuickItem *list = findNamed(screen->root(), QStringLiteral("messageList"));
        ASSERT_NE(list, nullptr);
        const auto textItem = [&](const QString &start) { return messageTextStartingWith(list, start); };
        const auto insideTheList = [&](QQuickItem *item) { return whollyInside(list, item); };
        ListStillness stillness(list);
        int &still = stillness.still;
        const auto standsStill = [&] { return stillness(); };
        // The list rests at its newest end: my answer shows, the original lies out of view above
        // the tall message (which is taller than the list).
        ASSERT_TRUE(waitUntil(*screen, [&] {
            QQuickItem *tallText = textItem(QStringLiteral("line 1 of"));
            return insideTheList(textItem(QStringLiteral("my answer"))) && tallText != nullptr && tallText->height() > list->height()
                   && standsStill();
        }));
        ASSERT_FALSE(insideTheList(textItem(QStringLiteral("the original"))));

        click(findNamed(screen->root(), QStringLiteral("quoteHeader")));
        still = 0;
        EXPECT_TRUE(waitUntil(*screen, [&] { return standsStill() && insideTheList(textItem(QStringLiteral("the original"))); }))
            << "the original is not in view after the click";
        // It stays there: nothing pulls the list back to its newest end.
        for (int frame = 0; frame < 10; ++frame)
            test::settle(screen->window());
        EXPECT_TRUE(insideTheList(textItem(QStringLiteral("the original"))));
        EXPECT_FALSE(insideTheList(textItem(QStringLiteral("my answer"))));
    }
}

// The reader's wheel wins over the list's own scroll to its newest message: a turn of the wheel
// while that scroll runs (just after the conversation opened or a message arrived, longer on a
// loaded machine) leaves the view where the reader took it, not at the end.
TEST_F(ConversationPaneQmlTest, TheReadersWheelStopsTheListsOwnScrollToTheNewestMessage)
{
    addTallMessage();

    auto screen = open(kGroup);
    QQuickItem *list = findNamed(screen->root(), QStringLiteral("messageList"));
    ASSERT_NE(list, nullptr);
    QObject *scroll = list->parentItem()->findChild<QObject *>(QStringLiteral("messageListScroll"));
    ASSERT_NE(scroll, nullptr);
    ListStillness stillness(list);
    ASSERT_TRUE(
        waitUntil(*screen, [&] { return whollyInside(list, messageTextStartingWith(list, QStringLiteral("my answer"))) && stillness(); }));
    const qreal end = list->property("contentY").toReal();

    ASSERT_TRUE(QMetaObject::invokeMethod(list->parentItem(), "scrollToLatest"));
    ASSERT_TRUE(scroll->property("running").toBool());
    const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    QWheelEvent wheel(centre, centre, QPoint(), QPoint(0, 360), Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(screen->window(), &wheel);

    stillness.still = 0;
    ASSERT_TRUE(waitUntil(*screen, [&] { return stillness(); }));
    EXPECT_LT(list->property("contentY").toReal(), end - 100) << "the list's scroll took the reader back to the end";
    EXPECT_FALSE(whollyInside(list, messageTextStartingWith(list, QStringLiteral("my answer"))));
}

// A click on a quote header brings the original into view when it is older than the messages the
// list has loaded: the list loads back to it (not the whole history), then jumps to it.
TEST_F(ConversationPaneQmlTest, AQuoteClickBringsInAnOriginalOlderThanTheLoadedMessages)
{
    // 130 messages between the original and my answer, 300 before the original.
    const QDateTime original = localTime(2026, 3, 9, 9, 0);
    const int fillers = addFillersAround(original);
    const int total = fillers + 2;

    for (QSize size : {QSize(1280, 720), QSize(600, 600)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        auto screen = open(kGroup, size);
        ASSERT_TRUE(waitUntil(*screen, [&] { return findNamed(screen->root(), QStringLiteral("quoteHeader")) != nullptr; }));
        QQuickItem *list = findNamed(screen->root(), QStringLiteral("messageList"));
        ASSERT_NE(list, nullptr);
        auto *viewModel = list->parentItem()->property("viewModel").value<MessageListViewModel *>();
        ASSERT_NE(viewModel, nullptr);
        ListStillness standsStill(list);
        ASSERT_TRUE(waitUntil(*screen, [&] {
            return test::restsAtEnd(list) && whollyInside(list, messageTextStartingWith(list, QStringLiteral("my answer")))
                   && standsStill();
        }));
        ASSERT_EQ(viewModel->indexOfMessage(QStringLiteral("theirs")), -1) << "the original is older than the first page";

        click(findNamed(screen->root(), QStringLiteral("quoteHeader")));
        standsStill.still = 0;
        EXPECT_TRUE(waitUntil(
            *screen, [&] { return standsStill() && whollyInside(list, messageTextStartingWith(list, QStringLiteral("the original"))); }))
            << "the original is not in view after the click: "
            << whereIs(list, viewModel, QStringLiteral("theirs"), QStringLiteral("the original"));
        for (int frame = 0; frame < 10; ++frame)
            test::settle(screen->window());
        EXPECT_TRUE(whollyInside(list, messageTextStartingWith(list, QStringLiteral("the original"))));
        EXPECT_FALSE(whollyInside(list, messageTextStartingWith(list, QStringLiteral("my answer"))));
        EXPECT_LT(viewModel->model()->rowCount(), total - MessageListViewModel::kPageSize) << "the older history stays unloaded";
    }
}

// On a loaded machine the rows' parts (a sender's name, a quote) arrive one at a time, each a
// change of a row's height after the jump to a quoted original has landed: changes that leave the
// original where it is do not use up the jump, so that a row that grows below it later (pushing it
// up) still has it aimed at again.
TEST_F(ConversationPaneQmlTest, AJumpToAQuoteOutlastsManyRowChangesThatLeaveTheOriginalInPlace)
{
    const QDateTime original = localTime(2026, 3, 9, 9, 0);
    addFillersAround(original);

    auto screen = open(kGroup, QSize(1280, 720));
    ASSERT_TRUE(waitUntil(*screen, [&] { return findNamed(screen->root(), QStringLiteral("quoteHeader")) != nullptr; }));
    QQuickItem *list = findNamed(screen->root(), QStringLiteral("messageList"));
    ASSERT_NE(list, nullptr);
    auto *viewModel = list->parentItem()->property("viewModel").value<MessageListViewModel *>();
    ASSERT_NE(viewModel, nullptr);
    ListStillness standsStill(list);
    ASSERT_TRUE(waitUntil(*screen, [&] {
        return test::restsAtEnd(list) && whollyInside(list, messageTextStartingWith(list, QStringLiteral("my answer"))) && standsStill();
    }));
    click(findNamed(screen->root(), QStringLiteral("quoteHeader")));
    standsStill.still = 0;
    ASSERT_TRUE(waitUntil(
        *screen, [&] { return standsStill() && whollyInside(list, messageTextStartingWith(list, QStringLiteral("the original"))); }))
        << "the original is not in view after the click: "
        << whereIs(list, viewModel, QStringLiteral("theirs"), QStringLiteral("the original"));

    // The list's entry (delegate) that shows exactly this message text.
    const auto entryOf = [&](const QString &text) -> QQuickItem * {
        QQuickItem *content = list->property("contentItem").value<QQuickItem *>();
        for (QQuickItem *item : test::allItems(list)) {
            if (item->objectName() != QStringLiteral("messageText") || !item->isVisible() || item->property("text").toString() != text)
                continue;
            while (item != nullptr && item->parentItem() != content)
                item = item->parentItem();
            return item;
        }
        return nullptr;
    };
    QQuickItem *theOriginal = messageTextStartingWith(list, QStringLiteral("the original"));
    const qreal originalTop = theOriginal->mapToScene(QPointF(0, 0)).y();

    // A row older than the original (above it) changes its height, one change a frame, many times.
    QQuickItem *older = entryOf(QStringLiteral("filler -1"));
    ASSERT_NE(older, nullptr) << "the row above the original is laid out";
    const qreal olderHeight = older->height();
    for (int change = 0; change < 300; ++change) {
        older->setHeight(olderHeight + (change % 2 == 0 ? 30 : 0));
        test::settle(screen->window());
    }
    older->setHeight(olderHeight);
    for (int frame = 0; frame < 5; ++frame)
        test::settle(screen->window());
    ASSERT_NEAR(theOriginal->mapToScene(QPointF(0, 0)).y(), originalTop, 1.0) << "the changes above the original left it in place";

    // Then the row below it grows by the list's height: the original must be aimed at again.
    QQuickItem *newer = entryOf(QStringLiteral("filler 1"));
    ASSERT_NE(newer, nullptr) << "the row below the original is laid out";
    newer->setHeight(newer->height() + list->height());
    standsStill.still = 0;
    EXPECT_TRUE(waitUntil(
        *screen, [&] { return standsStill() && whollyInside(list, messageTextStartingWith(list, QStringLiteral("the original"))); }))
        << "the original left the view when a row below it grew: "
        << whereIs(list, viewModel, QStringLiteral("theirs"), QStringLiteral("the original"));
}

TEST_F(ConversationPaneQmlTest, OptionsDialogsAndInformation)
{
    auto screen = open(kGroup);
    ASSERT_TRUE(waitUntil(*screen, [&] { return paneViewModel(*screen) != nullptr && field(*screen) != nullptr; }));
    QQuickItem *content = screen->window()->contentItem();

    // Message Info of my answer lists both recipients with their status. The answer's row is
    // complete once its quote header has arrived.
    ASSERT_TRUE(waitUntil(*screen, [&] { return findNamed(screen->root(), QStringLiteral("quoteHeader")) != nullptr; }));
    auto *answer = [&]() -> QQuickItem * {
        for (auto *item : test::allItems(screen->root())) {
            if (item->objectName() == QStringLiteral("messageText") && item->property("text").toString() == QStringLiteral("my answer"))
                return item;
        }
        return nullptr;
    }();
    ASSERT_NE(answer, nullptr);
    // The row answers a right click once its own message has loaded.
    QObject *row = rowViewModelOf(answer);
    ASSERT_NE(row, nullptr);
    // ... and once the list has laid it out inside its view (rows grow as their parts load).
    QQuickItem *messageList = findNamed(screen->root(), QStringLiteral("messageList"));
    ASSERT_NE(messageList, nullptr);
    const auto insideTheList = [&] {
        const QRectF view = messageList->mapRectToScene(QRectF(0, 0, messageList->width(), messageList->height()));
        return view.contains(answer->mapRectToScene(QRectF(0, 0, answer->width(), answer->height())));
    };
    ASSERT_TRUE(waitUntil(*screen, [&] {
        return row->property("hasContextMenu").toBool() && row->property("isVisibleForUser").toBool() && insideTheList();
    }));
    click(answer, Qt::RightButton);
    chooseNamed(screen->window(), QStringLiteral("messageOption4"));
    ASSERT_TRUE(waitUntil(*screen, [&] {
        return findAccessible(content, QStringLiteral("Ann Lee, Read")) != nullptr
               && findAccessible(content, QStringLiteral("Bob Stone, Delivered")) != nullptr;
    }));
    choose(screen->window(), QStringLiteral("Ann Lee, Read"));
    EXPECT_TRUE(waitUntil(*screen, [&] { return findAccessible(content, QStringLiteral("ann-device, Read")) != nullptr; }));
    // An open row stays open while the statuses change.
    test::runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE message_recipient SET status = ? WHERE message_id = 'mine' AND user_id = 'bob'"),
              code(MessageRecipientStatus::read))));
    EXPECT_TRUE(waitUntil(*screen, [&] { return findAccessible(content, QStringLiteral("Bob Stone, Read")) != nullptr; }));
    EXPECT_NE(findAccessible(content, QStringLiteral("ann-device, Read")), nullptr);
    chooseNamed(screen->window(), QStringLiteral("closeMessageInfo"));
    ASSERT_TRUE(waitUntil(*screen, [&] { return findNamed(content, QStringLiteral("messageInfoDialog")) == nullptr; }));

    // Leave: "No" changes nothing; "Yes" with "Clear My Messages" clears, leaves, and the composer goes at once.
    auto openOption = [&](const QString &label, const QString &dialog) {
        click(findNamed(screen->root(), QStringLiteral("conversationOptionsButton")));
        choose(screen->window(), label, QAccessible::MenuItem);
        return waitUntil(*screen, [&] { return opened(screen->window(), dialog); });
    };
    ASSERT_TRUE(openOption(QStringLiteral("Clear Conversation"), QStringLiteral("clearConversationDialog")));
    EXPECT_TRUE(shows(content, QStringLiteral("What would you like to clear?")));
    EXPECT_EQ(findAccessible(content, QStringLiteral("For Everyone")), nullptr) << "a member who is no admin clears only for themself";
    choose(screen->window(), QStringLiteral("Cancel"));
    ASSERT_TRUE(openOption(QStringLiteral("Leave Group"), QStringLiteral("leaveGroupDialog")));
    choose(screen->window(), QStringLiteral("No"));
    ASSERT_TRUE(waitUntil(*screen,
                          [&] { return !popupNamed(screen->window(), QStringLiteral("leaveGroupDialog"))->property("visible").toBool(); }));
    EXPECT_TRUE(conversations->calls.isEmpty());
    ASSERT_TRUE(openOption(QStringLiteral("Leave Group"), QStringLiteral("leaveGroupDialog")));
    choose(screen->window(), QStringLiteral("Clear My Messages"));
    choose(screen->window(), QStringLiteral("Yes"));
    ASSERT_TRUE(waitUntil(*screen, [&] { return field(*screen) == nullptr; }));
    EXPECT_EQ(conversations->calls,
              (QStringList{QStringLiteral("clearConversationMine g-team"), QStringLiteral("removeGroupParticipants g-team me")}));
    EXPECT_TRUE(waitUntil(*screen, [&] { return toasts.rowCount() == 1 && toasts.messageAt(0) == QStringLiteral("You left the group."); }));
}

// The options follow the group's members, which change without any change of the conversation
// itself: the only admin cannot leave; once another member is made admin (as the server's event
// writes it: the member's role alone), "Leave Group" is offered without reopening the conversation.
TEST_F(ConversationPaneQmlTest, LeaveGroupIsOfferedOnceAnotherMemberIsMadeAdmin)
{
    test::runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE conversation_id = 'g-team' AND user_id = 'me'"))));
    auto screen = open(kGroup);
    ASSERT_TRUE(waitUntil(*screen, [&] { return paneViewModel(*screen) != nullptr && field(*screen) != nullptr; }));
    QQuickItem *content = screen->window()->contentItem();
    // The entries of the options menu, as it shows them once it has opened; it closes again.
    const auto menuEntries = [&] {
        click(findNamed(screen->root(), QStringLiteral("conversationOptionsButton")));
        QStringList entries;
        if (!waitUntil(*screen, [&] {
                return opened(screen->window(), QStringLiteral("conversationOptionsMenu"))
                       && findAccessible(content, QStringLiteral("Clear Conversation")) != nullptr;
            }))
            return QStringList{QStringLiteral("the menu did not open")};
        for (const QString &label : {QStringLiteral("Clear Conversation"), QStringLiteral("Group Info"), QStringLiteral("Leave Group"),
                                     QStringLiteral("Delete Group")}) {
            if (findAccessible(content, label) != nullptr)
                entries << label;
        }
        QTest::keyClick(screen->window(), Qt::Key_Escape);
        waitUntil(*screen, [&] { return !test::popupShown(screen->window()); });
        return entries;
    };
    ASSERT_TRUE(
        waitUntil(*screen, [&] { return paneViewModel(*screen)->state().conversationOptions.contains(ConversationOption::deleteGroup); }));
    EXPECT_EQ(menuEntries(),
              (QStringList{QStringLiteral("Clear Conversation"), QStringLiteral("Group Info"), QStringLiteral("Delete Group")}));

    test::runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE conversation_id = 'g-team' AND user_id = 'ann'"))));
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return paneViewModel(*screen)->state().conversationOptions.contains(ConversationOption::leaveGroup); }, 20000));
    EXPECT_EQ(menuEntries(), (QStringList{QStringLiteral("Clear Conversation"), QStringLiteral("Group Info"), QStringLiteral("Leave Group"),
                                          QStringLiteral("Delete Group")}));

    // And it goes again when ann is no admin any more.
    test::runSync(world.session.database->execute(
        Query(QStringLiteral("UPDATE conversation_member SET status = 0 WHERE conversation_id = 'g-team' AND user_id = 'ann'"))));
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return !paneViewModel(*screen)->state().conversationOptions.contains(ConversationOption::leaveGroup); }, 20000));
    EXPECT_EQ(menuEntries(),
              (QStringList{QStringLiteral("Clear Conversation"), QStringLiteral("Group Info"), QStringLiteral("Delete Group")}));
}

TEST_F(ConversationPaneQmlTest, UserInfoAndDeletingAOneToOneConversation)
{
    auto screen = open(kDirect);
    ASSERT_TRUE(waitUntil(*screen, [&] { return shows(screen->root(), QStringLiteral("Ann Lee")) && field(*screen) != nullptr; }));
    QQuickItem *content = screen->window()->contentItem();
    EXPECT_NE(findAccessible(screen->root(), QStringLiteral("Voice call")), nullptr);
    EXPECT_NE(findAccessible(screen->root(), QStringLiteral("Video call")), nullptr);

    click(findNamed(screen->root(), QStringLiteral("conversationOptionsButton")));
    choose(screen->window(), QStringLiteral("User Info"), QAccessible::MenuItem);
    ASSERT_TRUE(waitUntil(*screen, [&] { return shows(content, QStringLiteral("ann@local.test")); }));
    QQuickItem *picture = findNamed(content, QStringLiteral("userInfoPicture"));
    ASSERT_NE(picture, nullptr);
    EXPECT_FALSE(picture->property("hasPictureId").toBool()) << "no picture: the person icon";
    test::runSync(world.session.database->execute(Query(QStringLiteral("UPDATE user SET first_name = 'Anne' WHERE id = 'ann'"))));
    EXPECT_TRUE(waitUntil(*screen, [&] {
        return findNamed(content, QStringLiteral("userInfoName")) != nullptr
               && findNamed(content, QStringLiteral("userInfoName"))->property("text") == QStringLiteral("Anne Lee");
    }));
    chooseNamed(screen->window(), QStringLiteral("closeUserInfo"));
    ASSERT_TRUE(waitUntil(*screen, [&] { return findNamed(content, QStringLiteral("userInfoName")) == nullptr; }));

    click(findNamed(screen->root(), QStringLiteral("conversationOptionsButton")));
    choose(screen->window(), QStringLiteral("Delete Conversation"), QAccessible::MenuItem);
    choose(screen->window(), QStringLiteral("Delete"));
    EXPECT_TRUE(waitUntil(*screen, [&] { return !screenModel->state().selectedConversationId.has_value(); }));
    EXPECT_EQ(conversations->calls, QStringList{QStringLiteral("deleteConversation c-ann")});
}

} // namespace
} // namespace tolvic
