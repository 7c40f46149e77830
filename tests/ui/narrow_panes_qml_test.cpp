// The messages screen at every width the window allows, through the window: the conversation
// pane is only about 200 to 400 pixels wide between 601 and 800 (the list beside it keeps its
// width), and what it holds still lies inside it, whole: the header's title and buttons, a save
// request's card with its "Accept" and "Decline", a burn-after-reading card's lines.
#include "backend/service_registry.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/messages/conversations_view_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvic::test {
namespace {

using Seeded = ScreenWorld::SeededMessage;

const QString kDesignGroup = QStringLiteral("g-design");
const QString kBobChat = QStringLiteral("c-bob");
// Messages that show a line in place of their content.
const QString kNotesGroup = QStringLiteral("g-notes");
// A call record, a place and a GIF.
const QString kRecordsGroup = QStringLiteral("g-records");
const QStringList kNotes{QStringLiteral("Location message unavailable"), QStringLiteral("Giphy unavailable"),
                         QStringLiteral("Call unavailable"), QStringLiteral("Message deleted"), QStringLiteral("Message timed out")};
// The one-pane form, the narrowest two-pane form, and wider.
const int kWindowWidths[] = {600, 601, 640, 700, 760, 800, 1024, 1280};

QRectF boxOnScene(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(QPointF(0, 0), item->size()));
}

std::string rectText(const QRectF &r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// `inner` lies inside `outer` (half a pixel of rounding allowed).
bool liesInside(const QRectF &inner, const QRectF &outer)
{
    return outer.adjusted(-0.5, -0.5, 0.5, 0.5).contains(inner);
}

// `inner` lies between the left and right edges of `outer` (the list scrolls up and down).
bool liesAcross(const QRectF &inner, const QRectF &outer)
{
    return inner.left() >= outer.left() - 0.5 && inner.right() <= outer.right() + 0.5;
}

// The label below `root` that shows exactly `text`.
QQuickItem *labelShowing(QQuickItem *root, const QString &text)
{
    for (QQuickItem *item : allItems(root)) {
        if (item->inherits("QQuickText") && item->property("text").toString() == text)
            return item;
    }
    return nullptr;
}

// The speech bubble that holds `item` in its content, if any (not the options button beside it).
QQuickItem *bubbleOf(QQuickItem *item)
{
    for (QQuickItem *up = item->parentItem(); up != nullptr; up = up->parentItem()) {
        if (up->objectName() == QLatin1String("messageOptionsButton"))
            return nullptr;
        if (up->objectName() == QLatin1String("messageBubble"))
            return up;
    }
    return nullptr;
}

// A label's text is drawn whole in its own box: no line wider than the label, nothing elided.
void expectWholeText(QQuickItem *label, const QString &what)
{
    ASSERT_NE(label, nullptr) << qPrintable(what);
    EXPECT_LE(label->property("contentWidth").toReal(), label->width() + 0.5) << qPrintable(what);
    EXPECT_FALSE(label->property("truncated").toBool()) << qPrintable(what);
}

// Every text shown in the message list lies across it and inside its bubble, with no line wider
// than its label.
void expectEveryTextInside(QQuickItem *list, const QString &what)
{
    const QRectF listBox = boxOnScene(list);
    for (QQuickItem *item : allItems(list)) {
        if (!item->inherits("QQuickText") || !item->isVisible() || item->property("text").toString().isEmpty())
            continue;
        const QString text = what + u' ' + item->property("text").toString();
        EXPECT_TRUE(liesAcross(boxOnScene(item), listBox)) << qPrintable(text) << rectText(boxOnScene(item)) << rectText(listBox);
        EXPECT_LE(item->property("contentWidth").toReal(), item->width() + 0.5) << qPrintable(text);
        // Inside its bubble, which is drawn behind it.
        if (QQuickItem *bubble = bubbleOf(item))
            EXPECT_TRUE(liesAcross(boxOnScene(item), boxOnScene(bubble)))
                << qPrintable(text) << rectText(boxOnScene(item)) << rectText(boxOnScene(bubble));
    }
}

class NarrowPanesTest : public ::testing::Test {
protected:
    NarrowPanesTest()
    {
        toasts.makeActive();
        const QDateTime at = localTime(2026, 3, 9, 9, 0);
        world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addConversation(kDesignGroup, ConversationType::group, QStringLiteral("Design team"),
                              {ScreenWorld::kMe, QStringLiteral("bob"), QStringLiteral("ann")}, at);
        world.addConversation(kNotesGroup, ConversationType::group, QStringLiteral("Notes"),
                              {ScreenWorld::kMe, QStringLiteral("bob"), QStringLiteral("ann")}, at);
        world.addConversation(kRecordsGroup, ConversationType::group, QStringLiteral("Records"),
                              {ScreenWorld::kMe, QStringLiteral("bob"), QStringLiteral("ann")}, at);
        world.addConversation(kBobChat, ConversationType::oneToOne, std::nullopt, {ScreenWorld::kMe, QStringLiteral("bob")}, at);
        // Bob's unopened burn-after-reading message, my locked file and Bob's request to save it.
        Seeded burn;
        burn.id = QStringLiteral("burn");
        burn.conversationId = kDesignGroup;
        burn.senderId = QStringLiteral("bob");
        burn.createdAt = at.addSecs(60);
        burn.text = QStringLiteral("private");
        burn.burnDuration = 30000;
        Seeded file;
        file.id = QStringLiteral("file");
        file.conversationId = kDesignGroup;
        file.senderId = ScreenWorld::kMe;
        file.createdAt = at.addSecs(120);
        file.type = MessageType::attachment;
        file.attachmentLocked = true;
        Seeded ask;
        ask.id = QStringLiteral("ask");
        ask.conversationId = kDesignGroup;
        ask.senderId = QStringLiteral("bob");
        ask.createdAt = at.addSecs(180);
        ask.type = MessageType::request;
        Seeded hello;
        hello.id = QStringLiteral("hello");
        hello.conversationId = kBobChat;
        hello.senderId = QStringLiteral("bob");
        hello.createdAt = at;
        hello.text = QStringLiteral("Hello");
        // Bob's and Ann's messages with no row for their content, gone or burnt, and my call with no record.
        std::vector<Seeded> notes{burn, file, ask, hello};
        const struct {
            const char *id;
            MessageType type;
            QString sender;
            bool deleted;
            bool timedOut;
        } noteMessages[] = {
            {"place", MessageType::myLocation, QStringLiteral("ann"), false, false},
            {"gif", MessageType::giphy, QStringLiteral("bob"), false, false},
            {"call", MessageType::call, ScreenWorld::kMe, false, false},
            {"gone", MessageType::text, QStringLiteral("ann"), true, false},
            {"burnt", MessageType::text, QStringLiteral("bob"), false, true},
        };
        int minute = 0;
        for (const auto &n : noteMessages) {
            Seeded note;
            note.id = QString::fromLatin1(n.id);
            note.conversationId = kNotesGroup;
            note.senderId = n.sender;
            note.createdAt = at.addSecs(60 * ++minute);
            note.type = n.type;
            note.text = QStringLiteral("gone");
            if (n.deleted)
                note.deletedAt = at;
            if (n.timedOut)
                note.timedOutAt = at;
            notes.push_back(note);
        }
        const struct {
            const char *id;
            MessageType type;
            QString sender;
        } records[] = {
            {"record", MessageType::call, QStringLiteral("bob")},
            {"map", MessageType::myLocation, QStringLiteral("ann")},
            {"wave", MessageType::giphy, QStringLiteral("bob")},
        };
        for (const auto &r : records) {
            Seeded record;
            record.id = QString::fromLatin1(r.id);
            record.conversationId = kRecordsGroup;
            record.senderId = r.sender;
            record.createdAt = at.addSecs(60 * ++minute);
            record.type = r.type;
            notes.push_back(record);
        }
        // Ann's face-verified message, a blurred shape until a face check passes.
        Seeded secret;
        secret.id = QStringLiteral("secret");
        secret.conversationId = kRecordsGroup;
        secret.senderId = QStringLiteral("ann");
        secret.createdAt = at.addSecs(60 * ++minute);
        secret.text = QStringLiteral("Face-verified details");
        secret.channel = MessageChannel::tolvicOn;
        notes.push_back(secret);
        world.addMessages(notes);
        // Bob's call that I turned down.
        runSync(world.session.database->insert(CallHistoryMessagesCompanion::insert(QStringLiteral("record"), -2, false)));
        runSync(world.session.database->insert(MyLocationMessagesCompanion::insert(QStringLiteral("map"), 52.5163, 13.3777)));
        runSync(world.session.database->insert(GiphyMessagesCompanion::insert(QStringLiteral("wave"), QStringLiteral("tolvicWave02"))));
        runSync(world.session.database->insert(
            RequestMessagesCompanion::insert(QStringLiteral("ask"), RequestMessageType::requestToSave, QStringLiteral("file"))));
    }
    ~NarrowPanesTest() override
    {
        // The screens changed for narrow panes lay out without a binding loop or any other warning.
        for (const QString &warning : warnings.warnings()) {
            for (const char *file : {"RequestMessageBubble.qml", "BarMessage.qml", "ConversationMessages.qml"})
                EXPECT_FALSE(warning.contains(QLatin1String(file))) << qPrintable(warning);
        }
        screen.reset();
        ServiceRegistry::instance().remove<ConversationsViewModel>();
    }

    void open(const QString &conversation)
    {
        screenModel = std::make_shared<ConversationsViewModel>(conversation);
        ServiceRegistry::instance().put<ConversationsViewModel>(screenModel);
        screen = std::make_unique<ScreenUnderTest>(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                                   QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(screenModel.get())}},
                                                   QSize(1280, 720));
        ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
    }
    QQuickItem *named(const QString &name) { return findNamed(screen->window()->contentItem(), name); }
    bool waitUntil(const std::function<bool()> &done)
    {
        return processEventsUntil(
            [&] {
                settle(screen->window());
                return done();
            },
            20000);
    }
    // Resizes the window and waits until the pane has taken its new width.
    void resize(int width)
    {
        screen->resize(QSize(width, 720));
        const qreal paneWidth = width > 600 ? width - 401 : width;
        ASSERT_TRUE(waitUntil([&] {
            QQuickItem *pane = named(QStringLiteral("conversationPane"));
            return pane != nullptr && std::abs(pane->width() - paneWidth) < 1;
        })) << width;
    }
    // The header's title and buttons lie inside the header, apart from each other; the title is whole.
    void expectAWholeHeader(const QStringList &buttons, const QString &what)
    {
        QQuickItem *header = named(QStringLiteral("conversationHeader"));
        ASSERT_NE(header, nullptr) << qPrintable(what);
        const QRectF headerRect = boxOnScene(header);
        QQuickItem *title = named(QStringLiteral("conversationTitle"));
        ASSERT_NE(title, nullptr) << qPrintable(what);
        expectWholeText(title, what + QStringLiteral(" title"));
        std::vector<std::pair<QString, QRectF>> taken{{QStringLiteral("title"), boxOnScene(title)}};
        for (const QString &name : buttons) {
            QQuickItem *button = named(name);
            ASSERT_NE(button, nullptr) << qPrintable(what + u' ' + name);
            taken.emplace_back(name, boxOnScene(button));
        }
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_TRUE(liesInside(taken[i].second, headerRect))
                << qPrintable(what + u' ' + taken[i].first) << rectText(taken[i].second) << rectText(headerRect);
            for (std::size_t j = 0; j < i; ++j)
                EXPECT_FALSE(taken[i].second.intersects(taken[j].second))
                    << qPrintable(what + u' ' + taken[i].first + QStringLiteral(" over ") + taken[j].first);
        }
    }

    QtWarningCapture warnings;
    ScreenWorld world;
    ToastHost toasts;
    std::shared_ptr<ConversationsViewModel> screenModel;
    std::unique_ptr<ScreenUnderTest> screen;
};

// A save request for my file, in a group: its card fits the pane, its title wraps inside it and
// "Accept" and "Decline" lie inside the card (side by side, or one above the other where the
// pane is narrow); the burn card's lines wrap inside the list.
TEST_F(NarrowPanesTest, TheCardsOfAGroupLieWholeInsideThePaneAtEveryWidth)
{
    open(kDesignGroup);
    ASSERT_TRUE(waitUntil([&] {
        return named(QStringLiteral("acceptRequestButton")) != nullptr && named(QStringLiteral("barMessageCard")) != nullptr
               && shows(screen->window()->contentItem(), QStringLiteral("Bob Brown requested to save"));
    }));
    for (int width : kWindowWidths) {
        const QString what = QStringLiteral("at %1 wide").arg(width);
        resize(width);
        const QRectF list = boxOnScene(named(QStringLiteral("messageList")));

        QQuickItem *request = named(QStringLiteral("requestMessage"));
        ASSERT_NE(request, nullptr) << qPrintable(what);
        ASSERT_FALSE(request->childItems().isEmpty());
        const QRectF card = boxOnScene(request->childItems().front());
        EXPECT_TRUE(liesAcross(card, list)) << qPrintable(what) << rectText(card) << rectText(list);
        QQuickItem *title = named(QStringLiteral("requestTitle"));
        ASSERT_NE(title, nullptr) << qPrintable(what);
        expectWholeText(title, what + QStringLiteral(" request title"));
        EXPECT_TRUE(liesInside(boxOnScene(title), card)) << qPrintable(what) << rectText(boxOnScene(title)) << rectText(card);
        const QRectF accept = boxOnScene(named(QStringLiteral("acceptRequestButton")));
        const QRectF decline = boxOnScene(named(QStringLiteral("declineRequestButton")));
        EXPECT_TRUE(liesInside(accept, card)) << qPrintable(what) << rectText(accept) << rectText(card);
        EXPECT_TRUE(liesInside(decline, card)) << qPrintable(what) << rectText(decline) << rectText(card);
        EXPECT_FALSE(accept.intersects(decline)) << qPrintable(what);
        // Centred in the card: as much room on their left as on their right.
        const QRectF both = accept.united(decline);
        EXPECT_NEAR(both.left() - card.left(), card.right() - both.right(), 1.0) << qPrintable(what) << rectText(both) << rectText(card);
        EXPECT_FALSE(accept.intersects(boxOnScene(title))) << qPrintable(what);
        // Each button shows its whole label.
        for (const char *name : {"acceptRequestButton", "declineRequestButton"}) {
            QQuickItem *button = named(QString::fromLatin1(name));
            EXPECT_GE(button->width() + 0.5, button->implicitWidth()) << qPrintable(what) << ' ' << name;
        }

        // The burn card's two lines wrap between words beside or below its icon, all inside the card.
        QQuickItem *burnCard = named(QStringLiteral("barMessageCard"));
        ASSERT_NE(burnCard, nullptr) << qPrintable(what);
        const QRectF burnBox = boxOnScene(burnCard);
        EXPECT_TRUE(liesAcross(burnBox, list)) << qPrintable(what) << rectText(burnBox) << rectText(list);
        QQuickItem *burnIcon = nullptr;
        for (QQuickItem *item : allItems(burnCard)) {
            if (item->inherits("QQuickImage"))
                burnIcon = item;
        }
        ASSERT_NE(burnIcon, nullptr) << qPrintable(what);
        EXPECT_TRUE(liesInside(boxOnScene(burnIcon), burnBox)) << qPrintable(what) << rectText(boxOnScene(burnIcon)) << rectText(burnBox);
        const struct {
            QString text;
            int words;
        } burnLines[] = {{QStringLiteral("Burn After Reading Message"), 4}, {QStringLiteral("Click to view"), 3}};
        for (const auto &line : burnLines) {
            const QString lineWhat = what + QStringLiteral(" burn card: ") + line.text;
            QQuickItem *label = labelShowing(burnCard, line.text);
            ASSERT_NE(label, nullptr) << qPrintable(lineWhat);
            expectWholeText(label, lineWhat);
            // Broken between words only: no more lines than words.
            EXPECT_LE(label->property("lineCount").toInt(), line.words) << qPrintable(lineWhat);
            const QRectF box = boxOnScene(label);
            EXPECT_TRUE(liesInside(box, burnBox)) << qPrintable(lineWhat) << rectText(box) << rectText(burnBox);
            EXPECT_FALSE(box.intersects(boxOnScene(burnIcon))) << qPrintable(lineWhat) << rectText(box) << rectText(boxOnScene(burnIcon));
        }
        expectEveryTextInside(named(QStringLiteral("messageList")), what);
    }
}

// Each line in place of a message's content ("Location message unavailable", "Message deleted",
// ...) and every other text of the list lies inside its bubble and the list and shows whole at
// every width.
TEST_F(NarrowPanesTest, TheLinesInPlaceOfMessagesWrapInsideThePaneAtEveryWidth)
{
    open(kNotesGroup);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(kNotes.begin(), kNotes.end(),
                           [&](const QString &note) { return labelShowing(named(QStringLiteral("messageList")), note) != nullptr; });
    }));
    for (int width : kWindowWidths) {
        const QString what = QStringLiteral("at %1 wide").arg(width);
        resize(width);
        QQuickItem *list = named(QStringLiteral("messageList"));
        ASSERT_NE(list, nullptr) << qPrintable(what);
        for (const QString &note : kNotes) {
            QQuickItem *label = labelShowing(list, note);
            ASSERT_NE(label, nullptr) << qPrintable(what + u' ' + note);
            expectWholeText(label, what + u' ' + note);
            // Broken between words only.
            EXPECT_LE(label->property("lineCount").toInt(), note.count(u' ') + 1) << qPrintable(what + u' ' + note);
        }
        expectEveryTextInside(list, what);
    }
}

// A call record, a place's map and a GIF: each lies inside its bubble at every width, the
// record's lines whole beside or below its icon; a face-verified message's blurred shape inside
// the list.
TEST_F(NarrowPanesTest, RecordsMapsAndGifsLieInsideTheirBubblesAtEveryWidth)
{
    open(kRecordsGroup);
    const QStringList boxes{QStringLiteral("callRecord"), QStringLiteral("locationBox"), QStringLiteral("giphyBox")};
    ASSERT_TRUE(waitUntil([&] {
        return named(QStringLiteral("protectedMessage")) != nullptr && std::all_of(boxes.begin(), boxes.end(), [&](const QString &box) {
                   QQuickItem *item = named(box);
                   return item != nullptr && item->isVisible();
               });
    }));
    for (int width : kWindowWidths) {
        const QString what = QStringLiteral("at %1 wide").arg(width);
        resize(width);
        QQuickItem *list = named(QStringLiteral("messageList"));
        ASSERT_NE(list, nullptr) << qPrintable(what);
        for (const QString &name : boxes) {
            QQuickItem *box = named(name);
            ASSERT_NE(box, nullptr) << qPrintable(what + u' ' + name);
            QQuickItem *bubble = bubbleOf(box);
            ASSERT_NE(bubble, nullptr) << qPrintable(what + u' ' + name);
            EXPECT_TRUE(liesAcross(boxOnScene(box), boxOnScene(bubble)))
                << qPrintable(what + u' ' + name) << rectText(boxOnScene(box)) << rectText(boxOnScene(bubble));
            EXPECT_TRUE(liesAcross(boxOnScene(bubble), boxOnScene(list)))
                << qPrintable(what + u' ' + name) << rectText(boxOnScene(bubble)) << rectText(boxOnScene(list));
        }
        for (const char *name : {"callTitle", "callStatus"}) {
            QQuickItem *label = named(QString::fromLatin1(name));
            expectWholeText(label, what + u' ' + QString::fromLatin1(name));
            EXPECT_FALSE(boxOnScene(label).intersects(boxOnScene(named(QStringLiteral("callRecord"))->childItems().front())))
                << qPrintable(what) << ' ' << name;
        }
        expectWholeText(labelShowing(list, QStringLiteral("Tap to expand")), what + QStringLiteral(" map"));
        QQuickItem *shape = named(QStringLiteral("protectedMessage"));
        ASSERT_NE(shape, nullptr) << qPrintable(what);
        EXPECT_TRUE(liesAcross(boxOnScene(shape), boxOnScene(list)))
            << qPrintable(what) << rectText(boxOnScene(shape)) << rectText(boxOnScene(list));
        expectEveryTextInside(list, what);
    }
}

// The header's title stays whole and clear of its buttons at every width: a group's options, and
// a one-to-one conversation's two call buttons besides (they go below the title where the pane is
// narrow).
TEST_F(NarrowPanesTest, TheHeaderKeepsItsTitleWholeAndClearOfItsButtonsAtEveryWidth)
{
    open(kDesignGroup);
    const struct {
        QString conversation;
        QString title;
        QStringList buttons;
    } conversations[] = {
        {kDesignGroup, QStringLiteral("Design team"), {QStringLiteral("conversationOptionsButton")}},
        {kBobChat,
         QStringLiteral("Bob Brown"),
         {QStringLiteral("voiceCallButton"), QStringLiteral("videoCallButton"), QStringLiteral("conversationOptionsButton")}},
    };
    for (const auto &c : conversations) {
        screen->resize(QSize(1280, 720));
        screenModel->selectConversation(c.conversation);
        ASSERT_TRUE(waitUntil([&] {
            QQuickItem *title = named(QStringLiteral("conversationTitle"));
            return title != nullptr && title->property("text").toString() == c.title && named(c.buttons.front()) != nullptr;
        })) << qPrintable(c.title);
        for (int width : kWindowWidths) {
            const QString what = c.title + QStringLiteral(" at %1 wide").arg(width);
            resize(width);
            QStringList buttons = c.buttons;
            if (width <= 600)
                buttons.prepend(QStringLiteral("backButton"));
            expectAWholeHeader(buttons, what);
        }
    }
}

} // namespace
} // namespace tolvic::test
