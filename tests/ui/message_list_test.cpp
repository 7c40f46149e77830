// The message list over a real database: day sections, the growing window, the list steps, the
// actions rows ask for; the row's rules (view, gate, read receipts, menu, status), the text,
// burn card and countdown view models, and the list's own state (read-once views, scrolling).
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/read_once_bar_message_view_registry.h"
#include "backend/service_registry.h"
#include "backend/service_endpoints.h"
#include "screen_world.h"
#include "support/fake_http_server.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/conversation/bar_modifier_state.h"
#include "ui/conversation/message_modifiers.h"
#include "ui/conversation/bar_message_view_model.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/conversation/message_list_controller.h"
#include "ui/media/media_saver.h"
#include "ui/conversation/message_list_view_model.h"
#include "ui/conversation/text_message_view_model.h"
#include "ui/conversation/user_message_view_model.h"
#include "backend/util/attachment_storage.h"
#include "ui/components/toast_host.h"

#include <QAbstractItemModelTester>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QDesktopServices>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
using message_list::MessageSection;
using test::localTime;

// The tests go from pure functions to whole view models. The first group calls static rules on
// messages built in memory; the fixtures below it open a ScreenWorld with a database, a test clock
// and a recording message repository, and run list, row, card and countdown objects on it. A test
// changes the database or calls an action, runs the event loop until the result shows, and then
// checks the model, the signals or the recorded calls. Most results come asynchronously, so a
// check that something did not happen runs the event loop first. The last tests save attachments
// and GIFs through a scripted file chooser.
const QString kConversation = QStringLiteral("c-ann");
const QString kAnn = QStringLiteral("ann");

// Builds a message in memory without touching a database. It is unprotected plain text with no
// burn, deletion or receipt, so a test changes just the field its rule is about.
Message row(const QString &id, const QDateTime &createdAt, const QString &sender = kAnn)
{
    Message message;
    message.id = id;
    message.senderId = sender;
    message.conversationId = kConversation;
    message.createdAt = Timestamp::fromMillisecondsSinceEpoch(createdAt.toMSecsSinceEpoch());
    message.channel = MessageChannel::tolvicOff;
    message.type = MessageType::text;
    return message;
}

// Keys stand for a message or a day header, as in "m:late" and "d:2026-03-09", so one comparison
// checks kind, identity and order together.
std::vector<QString> keysOf(const std::vector<MessageSection> &sections)
{
    std::vector<QString> keys;
    for (const MessageSection &section : sections)
        keys.push_back(section.key());
    return keys;
}

// Takes the place of the system's URL handler.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // Not owned. It has to point to a list before the first link is opened, because open uses it
    // without a check.
    QStringList *opened = nullptr;
    // QDesktopServices calls the handler by its name, so the method has to be known to Qt's
    // meta-object system; a plain member function would not be found.
    Q_INVOKABLE void open(const QUrl &url) { opened->append(url.toString()); }
};

// The limit is a full minute, but a wait ends as soon as its condition holds. A timeout leaves
// this helper and not the calling test.
void waitFor(const std::function<bool()> &done)
{
    ASSERT_TRUE(test::processEventsUntil(done, 60000));
}

TEST(MessageSections, DaysInOrderFirstMetEachFollowedByItsDate)
{
    // 23:50 and 00:10 local fall on two days; within a day the newest comes first whatever the input order.
    Message late = row(QStringLiteral("late"), localTime(2026, 3, 9, 23, 50));
    // One message is deleted and another timed out, to show that such messages keep their place in
    // the list.
    late.deletedAt = Timestamp::now();
    Message early = row(QStringLiteral("early"), localTime(2026, 3, 9, 8, 0));
    early.timedOutAt = Timestamp::now();
    const std::vector<Message> input{row(QStringLiteral("after"), localTime(2026, 3, 10, 0, 10)),
                                     row(QStringLiteral("first"), localTime(2026, 3, 10, 0, 5)), early, late};
    // The input has the 9 March messages in the wrong order, early before late. The sections put
    // late first, while the days stay in the order in which the input first meets them.
    const auto sections = message_list::buildSections(input);
    EXPECT_EQ(keysOf(sections),
              (std::vector<QString>{QStringLiteral("m:after"), QStringLiteral("m:first"), QStringLiteral("d:2026-03-10"),
                                    QStringLiteral("m:late"), QStringLiteral("m:early"), QStringLiteral("d:2026-03-09")}));
    // The header carries local midnight of its day and not the time of one of its messages.
    EXPECT_EQ(sections[2].date, QDateTime(QDate(2026, 3, 10), QTime(0, 0), Qt::LocalTime));
    EXPECT_TRUE(message_list::buildSections({}).empty());
}

TEST(MessageSections, AnUnreadableCreationTimeKeepsTheRowWhereTheQueryPutIt)
{
    test::ScreenWorld world;
    world.addConversation(kConversation, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, kAnn},
                          localTime(2026, 3, 1, 8, 0));
    Seeded seeded;
    seeded.id = QStringLiteral("m");
    seeded.conversationId = kConversation;
    seeded.senderId = kAnn;
    seeded.createdAt = localTime(2026, 3, 1, 9, 0);
    world.addMessage(seeded);
    // The column is overwritten with text that is no timestamp, which the typed insert would not
    // produce.
    world.setMessageColumn(QStringLiteral("m"), QStringLiteral("created_at"), QStringLiteral("not a time"));
    const auto rows = world.rows(Query(QStringLiteral("SELECT * FROM message")));
    ASSERT_EQ(rows.size(), 1u);
    const std::optional<Message> mapped = mapMessageRow(rows.front());
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->id, QStringLiteral("m"));
    // The unreadable time becomes the epoch, and the message is kept. Losing the row over its
    // creation time would hide a message from its reader.
    EXPECT_EQ(mapped->createdAt.millisecondsSinceEpoch(), 0);
    // A burn time that cannot be read is treated more strictly: the row is not mapped at all, so a
    // message whose end is unknown is not shown.
    world.setMessageColumn(QStringLiteral("m"), QStringLiteral("burn_at"), QStringLiteral("never"));
    EXPECT_FALSE(mapMessageRow(world.rows(Query(QStringLiteral("SELECT * FROM message"))).front()).has_value());
}

class MessageListTest : public ::testing::Test {
protected:
    MessageListTest()
    {
        world.addUser(kAnn, QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addConversation(kConversation, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, kAnn},
                              localTime(2026, 3, 1, 8, 0));
    }

    // The common start for seeded messages. Tests change the type, the channel or the burn
    // duration on the result before they store it.
    Seeded text(const QString &id, const QDateTime &at, const QString &sender = kAnn)
    {
        Seeded seeded;
        seeded.id = id;
        seeded.conversationId = kConversation;
        seeded.senderId = sender;
        seeded.createdAt = at;
        seeded.text = QStringLiteral("text of ") + id;
        return seeded;
    }
    // Loading and updating are separate: the state may hold the new sections while the model is
    // still applying its list steps. Comparing rows before both are done would see an intermediate
    // list.
    static bool settled(const MessageListViewModel &list) { return list.hasLoaded() && !list.model()->isUpdating(); }

    test::ScreenWorld world;
};

// The one list lives through a load, two further pages, a change, an insertion and a close, and
// the model must manage all of that without a reset.
TEST_F(MessageListTest, FollowsTheConversationLiveThroughListStepsInAWindowThatGrows)
{
    MessageListViewModel list(kConversation);
    // The tester checks the model's signals against its contents at each step and aborts on a
    // contradiction, such as a row count that does not match an announced insertion.
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });
    EXPECT_TRUE(list.isEmpty());
    // Created after the first load, so it counts just the resets that come later. The test expects
    // none, since a reset would throw away the view's scroll position.
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);

    const QDateTime start = localTime(2026, 3, 1, 9, 0);
    std::vector<Seeded> history;
    // Ten minutes apart, 250 messages run from 09:00 on 1 March to 02:30 on 3 March, so the list
    // gets three day headers. The ids are padded to three digits.
    for (int i = 0; i < 250; ++i)
        history.push_back(text(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), start.addSecs(i * 600)));
    world.addMessages(history);
    waitFor(
        [&] { return settled(list) && !list.state().sections.empty() && list.state().sections.front().row.id == QStringLiteral("m249"); });
    // The window holds the newest hundred; its days' headers come with them.
    const auto &sections = list.state().sections;
    // Headers are rows too and have to be left out when the page size is checked. The first window
    // reaches back to m150 on 2 March, so it has 100 messages and two headers.
    const auto messages =
        std::count_if(sections.begin(), sections.end(), [](const MessageSection &s) { return s.kind == MessageSection::Kind::message; });
    EXPECT_EQ(messages, MessageListViewModel::kPageSize);
    EXPECT_TRUE(list.canLoadOlder());
    EXPECT_EQ(list.model()->rowCount(), int(sections.size()));
    EXPECT_EQ(keysOf(list.model()->sections()), keysOf(sections));

    // The size is copied now, because the reference above follows the list's state as it grows.
    const std::size_t firstWindow = sections.size();
    list.loadOlder();
    list.loadOlder(); // while the wider window loads: no further page
    // The second page brings 100 messages and the header of 1 March. Asking for more than 90 new
    // rows tells it from a small change without depending on the number of headers.
    waitFor([&] { return settled(list) && list.model()->sections().size() > firstWindow + 90; });
    // Two calls were made but the limit grew by one page, so the second call was ignored while the
    // first was loading.
    EXPECT_EQ(list.windowLimit(), 2 * MessageListViewModel::kPageSize);
    // The next page raises the limit to 300, more than the 250 stored messages, so nothing older
    // remains to be loaded.
    list.loadOlder();
    waitFor([&] { return settled(list) && !list.canLoadOlder(); });
    // The oldest row of the list is the header of the first day, since each day's header follows
    // its messages.
    EXPECT_EQ(list.state().sections.back().key(), QStringLiteral("d:") + start.date().toString(Qt::ISODate));

    // A deleted message changes its row in place; a new one goes in at the bottom (index 0).
    QSignalSpy changes(list.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserts(list.model(), &QAbstractItemModel::rowsInserted);
    world.setMessageColumn(QStringLiteral("m200"), QStringLiteral("deleted_at"), Timestamp::now().toSql());
    waitFor([&] { return changes.count() >= 1; });
    // The new message falls at 02:40 on 3 March, the same day as m249. No header is added, which
    // is why exactly one insertion is expected.
    world.addMessage(text(QStringLiteral("m250"), start.addSecs(250 * 600)));
    waitFor([&] { return settled(list) && list.indexOfMessage(QStringLiteral("m250")) == 0; });
    EXPECT_EQ(inserts.count(), 1);
    EXPECT_EQ(inserts.first().at(1).toInt(), 0);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(list.indexOfMessage(QStringLiteral("m250")), 0);
    EXPECT_EQ(list.indexOfMessage(QStringLiteral("nope")), -1);

    list.close();
    world.addMessage(text(QStringLiteral("m251"), start.addSecs(251 * 600)));
    // A closed list sends no signal to wait for, so the loop is given time in which a forgotten
    // subscription would deliver m251.
    test::drainEvents(20);
    EXPECT_EQ(list.model()->sections().front().row.id, QStringLiteral("m250")) << "a closed list follows nothing";
}

// A quoted message older than the window: the window widens back to it and a little past it,
// never to the whole history; a message of another conversation, a deleted one or an unknown id
// leaves the window as it is, and so does a request dropped before its answer came.
TEST_F(MessageListTest, ReachingAMessageOlderThanTheWindowWidensItBackToItAndALittlePast)
{
    // Four digits, as there are 1200 messages. The number also gives the place from the newest:
    // message i is number 1199 - i + 1.
    const auto id = [](int i) { return QStringLiteral("m%1").arg(i, 4, 10, QLatin1Char('0')); };
    const QDateTime start = localTime(2026, 3, 1, 9, 0);
    std::vector<Seeded> history;
    for (int i = 0; i < 1200; ++i)
        history.push_back(text(id(i), start.addSecs(i * 60)));
    // The first target shares its creation time with four newer messages: the window keeps them in
    // the order they were stored.
    for (int i = 1099; i <= 1103; ++i)
        history[std::size_t(i)].createdAt = start.addSecs(1101 * 60);
    // This target lies far outside the first window, so the refusal has to come from a lookup in
    // the database and not from the rows already loaded.
    history[150].deletedAt = start.addSecs(150 * 60);
    world.addConversation(QStringLiteral("c-other"), ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, kAnn}, start);
    // The sender is the same as in the open conversation, so the conversation id is what makes
    // this message unreachable.
    Seeded elsewhere = text(QStringLiteral("elsewhere"), start.addSecs(30));
    elsewhere.conversationId = QStringLiteral("c-other");
    history.push_back(elsewhere);
    world.addMessages(history);

    MessageListViewModel list(kConversation);
    waitFor([&] { return settled(list) && list.indexOfMessage(id(1199)) == 0; });
    QSignalSpy reached(&list, &MessageListViewModel::messageReached);
    // Counts the messages in the model without the day headers, because the window limit is a
    // number of messages.
    const auto messagesShown = [&] {
        const auto &sections = list.model()->sections();
        return std::count_if(sections.begin(), sections.end(),
                             [](const MessageSection &s) { return s.kind == MessageSection::Kind::message; });
    };

    for (const QString &nothing : {QStringLiteral("elsewhere"), id(150), QStringLiteral("nope")})
        EXPECT_FALSE(test::runSync(list.reach(nothing))) << qPrintable(nothing);
    // A QCoro task begins to run when it is called, so the lookup is already under way when
    // stopReaching drops it.
    QCoro::Task<bool> dropped = list.reach(id(500));
    list.stopReaching(); // the reader scrolled before the answer came
    // The task can be moved but not copied. It still has to be run to its end to show that a
    // dropped request answers false.
    EXPECT_FALSE(test::runSync(std::move(dropped)));
    test::drainEvents(10);
    // After three refusals and one dropped request the window is still one page wide and no signal
    // has been sent.
    EXPECT_EQ(list.windowLimit(), MessageListViewModel::kPageSize);
    EXPECT_EQ(messagesShown(), MessageListViewModel::kPageSize);
    EXPECT_EQ(reached.count(), 0);

    // A shown message is reached at once, the window unchanged.
    EXPECT_TRUE(test::runSync(list.reach(id(1150))));
    // The signal is there without a wait, since a message already in the window needs no loading.
    ASSERT_EQ(reached.count(), 1);
    EXPECT_EQ(list.windowLimit(), MessageListViewModel::kPageSize);

    // (message, its place from the newest): just past the window, and far back.
    const std::pair<int, int> cases[] = {{1099, 101}, {199, 1001}};
    // The places follow from 1199 - 1099 + 1 = 101 and 1199 - 199 + 1 = 1001. The first is one
    // past the window of 100, and it holds only if messages of the same millisecond are counted in
    // stored order.
    for (const auto &[target, position] : cases) {
        SCOPED_TRACE(id(target).toStdString());
        const int before = int(reached.count());
        EXPECT_TRUE(test::runSync(list.reach(id(target))));
        // The answer says that the message can be reached; the signal says that it now has a row.
        // The index is checked after the signal for that reason.
        waitFor([&] { return reached.count() > before; });
        EXPECT_EQ(reached.last().first().toString(), id(target));
        EXPECT_GE(list.indexOfMessage(id(target)), 0);
        // The window grows to the message's place plus the margin in one step, not page by page.
        const int limit = position + MessageListViewModel::kReachMargin;
        EXPECT_EQ(list.windowLimit(), limit);
        waitFor([&] { return settled(list); });
        EXPECT_EQ(messagesShown(), limit);
        // The window holds messages 1199 down to 1199 - limit + 1, so this id is the oldest one
        // that must have been loaded.
        EXPECT_GE(list.indexOfMessage(id(1199 - limit + 1)), 0) << "a few older messages come with it";
        EXPECT_TRUE(list.canLoadOlder()) << "older messages stay unloaded";
    }
    // One for the message already shown and one for each of the two targets; the refused and
    // dropped requests added none.
    EXPECT_EQ(reached.count(), 3);
}

// Messages of one millisecond (a burst from one sender, or the user's own sent one after another)
// show in the order they were stored, which is the order the server gave them or the order they
// were sent in; their ids say nothing of it. Reaching one finds it at that place too.
TEST_F(MessageListTest, MessagesOfOneMillisecondKeepTheOrderTheyWereStoredIn)
{
    const QDateTime at = localTime(2026, 3, 1, 9, 0);
    // The ids run backwards through the alphabet as they are stored. If a tie were broken by
    // taking the larger id as the newer, zulu would come first and not last.
    const QStringList stored{QStringLiteral("zulu"), QStringLiteral("yankee"), QStringLiteral("xray"), QStringLiteral("whiskey"),
                             QStringLiteral("victor")};
    // The senders alternate, so the order may not depend on who wrote a message.
    std::vector<Seeded> burst;
    for (qsizetype i = 0; i < stored.size(); ++i)
        burst.push_back(text(stored[i], at, i % 2 == 0 ? kAnn : test::ScreenWorld::kMe));
    world.addMessages({text(QStringLiteral("earlier"), at.addSecs(-60))});
    world.addMessages(burst);

    MessageListViewModel list(kConversation);
    // Seven rows: the five messages of the burst, the earlier one and a single day header.
    waitFor([&] { return settled(list) && list.model()->sections().size() == 7; });
    EXPECT_EQ(
        keysOf(list.model()->sections()),
        (std::vector<QString>{QStringLiteral("m:victor"), QStringLiteral("m:whiskey"), QStringLiteral("m:xray"), QStringLiteral("m:yankee"),
                              QStringLiteral("m:zulu"), QStringLiteral("m:earlier"), QStringLiteral("d:2026-03-01")}))
        << "newest first: the last stored at the bottom";
    const std::shared_ptr<MessageReads> reads = MessageReads::ofSignedInUser();
    ASSERT_TRUE(reads);
    // Places count from the newest, starting at 1. Of the five, victor was stored last and has
    // place 1, while zulu has 5 - 0 = 5. The earlier message is older and does not count.
    for (qsizetype i = 0; i < stored.size(); ++i)
        EXPECT_EQ(test::runSync(reads->positionInConversation(kConversation, stored[i])), stored.size() - i) << qPrintable(stored[i]);
}

// The danger is the gap between asking and storing: a check of the stored receipt alone would let
// all three calls through.
TEST_F(MessageListTest, TheRowsOfOneMessageAskingTogetherSendOneReadReceipt)
{
    world.addMessage(text(QStringLiteral("long"), localTime(2026, 3, 1, 9, 0)));
    MessageListViewModel list(kConversation);
    // Each row of a text shown in pieces asks as it is made, before the first receipt is stored.
    for (int row = 0; row < 3; ++row)
        list.markAsRead(QStringLiteral("long"));
    waitFor([&] { return !world.messages->markedRead.isEmpty(); });
    // The repository records its call before the receipt reaches the table, so the test waits for
    // the stored value as well. After that, a late second call still gets time to appear.
    waitFor(
        [&] { return world.rows(Query(QStringLiteral("SELECT 1 FROM message WHERE id = 'long' AND sent_read_receipt = 1"))).size() == 1; });
    test::drainEvents(10);
    EXPECT_EQ(world.messages->markedRead, QStringList{QStringLiteral("long")});
}

// The three actions are started one after another without waiting, and their results are read from
// the recording repository.
TEST_F(MessageListTest, RowsAskTheRepositoryToMarkReadDeleteAndRequestSaving)
{
    // A locked attachment is the case in which the reader has to ask the sender for permission to
    // save.
    Seeded locked = text(QStringLiteral("file"), localTime(2026, 3, 1, 9, 0));
    locked.type = MessageType::attachment;
    locked.attachmentLocked = true;
    world.addMessage(locked);
    world.addMessage(text(QStringLiteral("t"), localTime(2026, 3, 1, 9, 5)));
    MessageListViewModel list(kConversation);
    list.markAsRead(QStringLiteral("t"));
    list.deleteMessage(QStringLiteral("t"));
    list.requestToSaveMessage(QStringLiteral("file"));
    list.requestToSaveMessage(QStringLiteral("t")); // no attachment row: nothing
    waitFor(
        [&] { return !world.messages->requests.empty() && !world.messages->deleted.isEmpty() && !world.messages->markedRead.isEmpty(); });
    // The request for the text message must come to nothing. It leaves no trace to wait for, so
    // the loop runs a little longer before the requests are counted.
    test::drainEvents(10);
    EXPECT_EQ(world.messages->markedRead, QStringList{QStringLiteral("t")});
    EXPECT_EQ(world.messages->deleted, QStringList{QStringLiteral("t")});
    ASSERT_EQ(world.messages->requests.size(), 1u);
    EXPECT_EQ(world.messages->requests[0].first, kConversation);
    EXPECT_EQ(world.messages->requests[0].second.requestType, RequestPayloadType::requestToSave);
    EXPECT_EQ(world.messages->requests[0].second.filename, QStringLiteral("report.pdf"));
    EXPECT_EQ(world.messages->requests[0].second.messageId, QStringLiteral("file"));
    // The deletion reaches the list as the deleted form of the row.
    waitFor([&] {
        // The index is looked up again on each turn because rows can move while the list updates.
        // It is -1 when the message is missing, so it is checked before it is used.
        const int index = list.indexOfMessage(QStringLiteral("t"));
        return index >= 0 && list.model()->sections()[std::size_t(index)].row.deletedAt.has_value();
    });
}

// Each message is a copy of an earlier one with a field or two changed, so a row of the table
// shows what that field decides.
TEST(UserMessageRules, WhichViewARowShows)
{
    const QDateTime at = localTime(2026, 3, 1, 9, 0);
    Message text = row(QStringLiteral("m"), at);
    // Deleted and timed out at once: the table expects the deleted view, so deletion comes first.
    Message deletedAndBurnt = text;
    deletedAndBurnt.deletedAt = Timestamp::now();
    deletedAndBurnt.timedOutAt = Timestamp::now();
    Message burnt = text;
    burnt.timedOutAt = Timestamp::now();
    Message unopenedBurn = text;
    // A duration without a burn time means that nobody has opened the message yet. Setting burnAt
    // turns it into an opened one, which shows its content and gets its menu back.
    unopenedBurn.burnDuration = 5000;
    Message openedBurn = unopenedBurn;
    openedBurn.burnAt = Timestamp::now();
    // Copied from the unopened burn message. Unlike text, calls, GIFs and locations, an attachment
    // keeps its own view here and not the card.
    Message attachment = unopenedBurn;
    attachment.type = MessageType::attachment;
    Message command = text;
    command.type = MessageType::command;
    Message system = text;
    system.type = MessageType::system;
    Message request = text;
    request.type = MessageType::request;
    Message call = text;
    call.type = MessageType::call;
    Message unopenedCall = unopenedBurn;
    unopenedCall.type = MessageType::call;
    Message giphy = text;
    giphy.type = MessageType::giphy;
    Message unopenedGiphy = unopenedBurn;
    unopenedGiphy.type = MessageType::giphy;
    Message location = text;
    location.type = MessageType::myLocation;
    Message unopenedLocation = unopenedBurn;
    unopenedLocation.type = MessageType::myLocation;
    Message deletedLocation = location;
    deletedLocation.deletedAt = Timestamp::now();
    using V = UserMessageViewModel;
    const struct {
        Message message;
        bool mine;
        V::ViewKind view;
        bool menu;
    } cases[] = {
        {text, false, V::TextView, true},
        {deletedAndBurnt, false, V::DeletedView, true},
        {burnt, false, V::TimedOutView, true},
        {unopenedBurn, false, V::BarCardView, false},
        {unopenedBurn, true, V::TextView, false}, // my own: the content, but no menu until read
        {openedBurn, false, V::TextView, true},
        {attachment, false, V::AttachmentView, false}, // the bubble shows the card once downloaded
        {attachment, true, V::AttachmentView, false},
        {command, false, V::NoView, true},
        {system, false, V::SystemView, true},
        {request, true, V::RequestView, true},
        {call, false, V::CallView, true},
        {unopenedCall, false, V::BarCardView, false},
        {unopenedCall, true, V::CallView, false},
        {giphy, false, V::GiphyView, true},
        {unopenedGiphy, false, V::BarCardView, false},
        {unopenedGiphy, true, V::GiphyView, false},
        {location, true, V::LocationView, true},
        {unopenedLocation, false, V::BarCardView, false},
        {deletedLocation, false, V::DeletedView, true},
    };
    // The view depends on who sent the message, while the menu rule takes the message alone. That
    // is why my own unopened message shows its text but has no menu.
    for (const auto &c : cases) {
        EXPECT_EQ(V::viewKindFor(c.message, c.mine), c.view) << qPrintable(c.message.toString());
        EXPECT_EQ(V::_hasContextMenu(c.message), c.menu) << qPrintable(c.message.toString());
    }
}

TEST(UserMessageRules, WhenShowingARowSendsItsReadReceipt)
{
    const QDateTime at = localTime(2026, 3, 1, 9, 0);
    Message plain = row(QStringLiteral("m"), at);
    Message protectedMessage = plain;
    protectedMessage.channel = MessageChannel::tolvicOn;
    // Zero is a set duration and differs from having none. The rule has to test for presence,
    // because a test for a value above zero would send a receipt for this message.
    Message burn = plain;
    burn.burnDuration = 0;
    Message read = plain;
    read.sentReadReceipt = true;
    Message deleted = plain;
    deleted.deletedAt = Timestamp::now();
    Message burnt = plain;
    burnt.timedOutAt = Timestamp::now();
    // Protected and deleted: there is no content left to guard, so it needs no face check, but it
    // sends no receipt either.
    Message protectedDeleted = deleted;
    protectedDeleted.channel = MessageChannel::tolvicOn;
    // The verified column matters for the protected rows alone; the plain message is marked
    // without it.
    const struct {
        const char *what;
        Message message;
        bool mine;
        bool verified;
        bool marks;
    } cases[] = {
        {"received", plain, false, false, true},
        {"mine", plain, true, false, false},
        {"burn after reading", burn, false, true, false},
        {"receipt sent already", read, false, false, false},
        {"deleted", deleted, false, false, false},
        {"timed out", burnt, false, false, false},
        {"protected, not verified", protectedMessage, false, false, false},
        {"protected, verified", protectedMessage, false, true, true},
        {"protected but deleted needs no check", protectedDeleted, false, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UserMessageViewModel::shouldMarkAsRead(c.message, c.mine, c.verified), c.marks) << c.what;
    EXPECT_TRUE(UserMessageViewModel::_requiresFaceVerification(protectedMessage));
    EXPECT_FALSE(UserMessageViewModel::_requiresFaceVerification(protectedDeleted));
}

// The attachment row decides between saving and asking, and the deletion or time-out of the
// message overrides it.
TEST(UserMessageRules, MenuEntriesDependOnTypeAndSender)
{
    using O = MessageOption;
    const QDateTime at = localTime(2026, 3, 1, 9, 0);
    Message text = row(QStringLiteral("m"), at);
    Message gif = text;
    gif.type = MessageType::giphy;
    Message file = text;
    file.type = MessageType::attachment;
    Message deletedFile = file;
    deletedFile.deletedAt = Timestamp::fromMillisecondsSinceEpoch(localTime(2026, 3, 1, 9, 5).toMSecsSinceEpoch());
    Message timedOutFile = file;
    timedOutFile.timedOutAt = Timestamp::fromMillisecondsSinceEpoch(localTime(2026, 3, 1, 9, 5).toMSecsSinceEpoch());
    // The lock counts for someone else's file. My own attachment is offered for saving even though
    // its case passes no row.
    AttachmentMessage locked;
    locked.isLocked = true;
    AttachmentMessage unlocked;
    unlocked.isLocked = false;
    // Without its row a received attachment offers neither saving nor asking, since it is not
    // known whether it is locked. The order of the options is checked too, as it is the order of
    // the menu.
    const struct {
        const char *what;
        Message message;
        bool mine;
        std::optional<AttachmentMessage> attachment;
        std::vector<O> options;
    } cases[] = {
        {"own text", text, true, std::nullopt, {O::reply, O::delete_, O::messageInfo}},
        {"someone else's text", text, false, std::nullopt, {O::reply, O::delete_}},
        {"own GIF", gif, true, std::nullopt, {O::reply, O::saveMedia, O::delete_, O::messageInfo}},
        {"someone else's GIF", gif, false, std::nullopt, {O::reply, O::saveMedia, O::delete_}},
        {"own attachment", file, true, std::nullopt, {O::reply, O::saveMedia, O::delete_, O::messageInfo}},
        {"locked attachment", file, false, locked, {O::reply, O::requestToSave, O::delete_}},
        {"unlocked attachment", file, false, unlocked, {O::reply, O::saveMedia, O::delete_}},
        {"attachment row missing", file, false, std::nullopt, {O::reply, O::delete_}},
        {"deleted locked attachment", deletedFile, false, locked, {O::reply, O::delete_}},
        {"own timed-out attachment", timedOutFile, true, std::nullopt, {O::reply, O::delete_, O::messageInfo}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UserMessageViewModel::_buildOptions(c.message, c.mine, c.attachment), c.options) << c.what;
    const std::pair<O, const char *> labels[] = {{O::reply, "Reply"},
                                                 {O::delete_, "Delete"},
                                                 {O::saveMedia, "Save Media"},
                                                 {O::requestToSave, "Request to Save"},
                                                 {O::messageInfo, "Message Info"}};
    for (const auto &[option, label] : labels)
        EXPECT_EQ(messageOptionLabel(option), QString::fromLatin1(label));
}

// The fields are set in a different order from the one expected, so the result must come from the
// builder's own order.
TEST(MessageModifiers, BurnGeofenceAndFaceVerificationInThisOrder)
{
    Message message = row(QStringLiteral("m"), localTime(2026, 3, 1, 9, 0));
    EXPECT_TRUE(buildMessageModifiers(message).isEmpty());
    message.channel = MessageChannel::tolvicOn;
    // The latitude alone is set, and that is enough for the geofence entry to appear.
    message.geofenceLat = 1.0;
    message.burnDuration = 0;
    const QVariantList modifiers = buildMessageModifiers(message);
    ASSERT_EQ(modifiers.size(), 3);
    EXPECT_EQ(modifiers[0].toMap().value(QStringLiteral("kind")).toString(), QStringLiteral("bar"));
    // A duration of zero marks the message as read-once. It has no burn time yet, so hasBurnAt is
    // false and there is nothing to count down.
    EXPECT_TRUE(modifiers[0].toMap().value(QStringLiteral("isReadOnce")).toBool());
    EXPECT_FALSE(modifiers[0].toMap().value(QStringLiteral("hasBurnAt")).toBool());
    EXPECT_EQ(modifiers[1].toMap().value(QStringLiteral("kind")).toString(), QStringLiteral("geofence"));
    EXPECT_EQ(modifiers[2].toMap().value(QStringLiteral("kind")).toString(), QStringLiteral("fr"));
}

class UserMessageTest : public MessageListTest {
protected:
    // Reads the row anew on each call, so a test can hand a row its current state, such as a
    // receipt stored in the meantime. The id has to exist and map, as neither is checked here.
    MessageItem itemOf(const QString &id)
    {
        const auto rows = world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), id));
        return MessageItem(*mapMessageRow(rows.front()));
    }
    // The properties are set before componentComplete, as QML does when it creates an item. The
    // result keeps plain pointers to the list and the conversation, so it must not outlive the
    // fixture.
    std::unique_ptr<UserMessageViewModel> rowFor(const QString &id, bool verified = false)
    {
        auto vm = std::make_unique<UserMessageViewModel>();
        vm->setMessage(itemOf(id));
        vm->setListViewModel(&list);
        vm->setConversation(&conversation);
        vm->setFaceVerified(verified);
        vm->componentComplete();
        return vm;
    }

    // Built after the base fixture, whose constructor has already stored the user and the
    // conversation that both view models refer to.
    MessageListViewModel list{kConversation};
    ConversationMessagesViewModel conversation{[] {}, kConversation};
};

// Three messages separate the reasons: one needs no check, one waits for the face check, and one
// is my own and must not be marked at all.
TEST_F(UserMessageTest, AReceivedMessageIsMarkedReadOnceAndAProtectedOneOnlyWhenVerified)
{
    world.addMessage(text(QStringLiteral("plain"), localTime(2026, 3, 1, 9, 0)));
    Seeded protectedSeeded = text(QStringLiteral("protected"), localTime(2026, 3, 1, 9, 1));
    protectedSeeded.channel = MessageChannel::tolvicOn;
    world.addMessage(protectedSeeded);
    Seeded mineSeeded = text(QStringLiteral("mine"), localTime(2026, 3, 1, 9, 2), test::ScreenWorld::kMe);
    mineSeeded.channel = MessageChannel::tolvicOn;
    world.addMessage(mineSeeded);

    auto plain = rowFor(QStringLiteral("plain"));
    waitFor([&] { return world.messages->markedRead.contains(QStringLiteral("plain")); });
    // Rebuilt with the receipt stored: nothing more is sent.
    plain->setMessage(itemOf(QStringLiteral("plain")));
    // Confirms that the row really was rebuilt with the stored receipt. If it were not, the later
    // count of one would not show that the receipt holds back a second call.
    EXPECT_TRUE(plain->message().sentReadReceipt());

    auto protectedRow = rowFor(QStringLiteral("protected"));
    EXPECT_FALSE(protectedRow->isVisibleForUser());
    test::drainEvents(10);
    EXPECT_FALSE(world.messages->markedRead.contains(QStringLiteral("protected")));
    QSignalSpy gate(protectedRow.get(), &UserMessageViewModel::gateChanged);
    // Verification arrives after the row was built, as it does when the camera recognises the user
    // later. It must open the gate with a single signal and send the receipt held back until then.
    protectedRow->setFaceVerified(true);
    EXPECT_TRUE(protectedRow->isVisibleForUser());
    EXPECT_EQ(gate.count(), 1);
    waitFor([&] { return world.messages->markedRead.contains(QStringLiteral("protected")); });

    auto mine = rowFor(QStringLiteral("mine"), true);
    EXPECT_TRUE(mine->requiresFaceVerification());
    mine->setFaceVerified(false);
    EXPECT_FALSE(mine->isVisibleForUser()) << "my own protected message is gated too";
    test::drainEvents(10);
    // Checked at the end, after the event loop has run several times, so a second receipt for the
    // rebuilt row would have been recorded by now.
    EXPECT_EQ(world.messages->markedRead.count(QStringLiteral("plain")), 1);
    EXPECT_FALSE(world.messages->markedRead.contains(QStringLiteral("mine")));
}

// The status is followed from the recipient table. Statements change the stored status directly,
// and the row has to notice without being rebuilt.
TEST_F(UserMessageTest, MyMessageFollowsItsDeliveryStatus)
{
    Seeded mine = text(QStringLiteral("mine"), localTime(2026, 3, 1, 9, 0), test::ScreenWorld::kMe);
    mine.recipients = {{kAnn, MessageRecipientStatus::idle}};
    world.addMessage(mine);
    world.addMessage(text(QStringLiteral("theirs"), localTime(2026, 3, 1, 9, 1)));
    auto theirs = rowFor(QStringLiteral("theirs"));
    // A received message has no delivery status, and -1 tells the view so; the real states are the
    // numbers of the enum.
    EXPECT_EQ(theirs->sentStatus(), -1);
    auto row = rowFor(QStringLiteral("mine"));
    EXPECT_TRUE(row->isSent());
    // The single recipient is still idle, so the message counts as being sent. Delivered then
    // gives sent, and read gives read.
    waitFor([&] { return row->sentStatus() == int(SentMessageStatus::loading); });
    world.rows(Query(QStringLiteral("UPDATE message_recipient SET status = ? WHERE message_id = 'mine'"),
                     code(MessageRecipientStatus::delivered)));
    waitFor([&] { return row->sentStatus() == int(SentMessageStatus::sent); });
    world.rows(
        Query(QStringLiteral("UPDATE message_recipient SET status = ? WHERE message_id = 'mine'"), code(MessageRecipientStatus::read)));
    waitFor([&] { return row->sentStatus() == int(SentMessageStatus::read); });
}

// The options need the attachment row from the database, so a request is answered later through a
// signal and not by a return value.
TEST_F(UserMessageTest, TheMenuOffersWhatTheMessageAllowsAndItsChoicesReachTheirViewModels)
{
    world.addMessage(text(QStringLiteral("theirs"), localTime(2026, 3, 1, 9, 0)));
    Seeded file = text(QStringLiteral("file"), localTime(2026, 3, 1, 9, 1));
    file.type = MessageType::attachment;
    file.attachmentLocked = true;
    world.addMessage(file);
    Seeded blurred = text(QStringLiteral("blurred"), localTime(2026, 3, 1, 9, 2));
    blurred.channel = MessageChannel::tolvicOn;
    world.addMessage(blurred);

    // Each menu entry is a map; its label is what the reader sees and what the test compares.
    const auto labelsOf = [](const QVariantList &entries) {
        QStringList labels;
        for (const QVariant &entry : entries)
            labels.append(entry.toMap().value(QStringLiteral("label")).toString());
        return labels;
    };
    auto theirs = rowFor(QStringLiteral("theirs"));
    QSignalSpy theirOptions(theirs.get(), &UserMessageViewModel::optionsReady);
    theirs->requestOptions();
    waitFor([&] { return theirOptions.count() == 1; });
    EXPECT_EQ(labelsOf(theirOptions.first().first().toList()), (QStringList{QStringLiteral("Reply"), QStringLiteral("Delete")}));

    auto fileRow = rowFor(QStringLiteral("file"));
    QSignalSpy fileOptions(fileRow.get(), &UserMessageViewModel::optionsReady);
    fileRow->requestOptions();
    waitFor([&] { return fileOptions.count() == 1; });
    EXPECT_EQ(labelsOf(fileOptions.first().first().toList()),
              (QStringList{QStringLiteral("Reply"), QStringLiteral("Request to Save"), QStringLiteral("Delete")}));
    // The chosen entry goes through the list view model to the repository, whereas the reply
    // further down goes to the conversation and sets the quoted message.
    fileRow->selectOption(int(MessageOption::requestToSave));
    waitFor([&] { return world.messages->requests.size() == 1; });

    // A blurred message opens nothing.
    auto blurredRow = rowFor(QStringLiteral("blurred"));
    QSignalSpy blurredOptions(blurredRow.get(), &UserMessageViewModel::optionsReady);
    // The message is protected and the row was made without verification. A menu here would allow
    // actions on content the user may not see yet.
    blurredRow->requestOptions();
    test::drainEvents(20);
    EXPECT_EQ(blurredOptions.count(), 0);

    theirs->selectOption(int(MessageOption::reply));
    waitFor([&] { return conversation.state().quotedMessageId == QStringLiteral("theirs"); });
    theirs->selectOption(int(MessageOption::delete_));
    waitFor([&] { return world.messages->deleted == QStringList{QStringLiteral("theirs")}; });

    // A row that goes before its options are worked out shows no menu.
    QSignalSpy lateOptions(fileRow.get(), &UserMessageViewModel::optionsReady);
    fileRow->requestOptions();
    // Closed straight after the request, before the event loop has run, so the answer finds a row
    // that no longer wants it.
    fileRow->close();
    test::drainEvents(20);
    EXPECT_EQ(lateOptions.count(), 0);
}

TEST_F(MessageListTest, TextBubbleSpansLinksAndExpiry)
{
    Seeded seeded = text(QStringLiteral("t"), localTime(2026, 3, 1, 9, 0));
    seeded.text = QStringLiteral("@Mia see example.com/a, or \u202eevil.com");
    // A mention is a user, a start and a length. The first covers "@Mia"; the second starts before
    // the text; the third starts inside its 36 characters but would run to 430.
    seeded.mentions = {{test::ScreenWorld::kMe, 0, 4}, {test::ScreenWorld::kMe, -3, 2}, {test::ScreenWorld::kMe, 30, 400}};
    world.addMessage(seeded);

    // An id without a text row leaves the view model loading and reports no empty text, which the
    // bubble would show as an empty message.
    TextMessageViewModel missing;
    missing.setMessageId(QStringLiteral("nothing"));
    missing.start();
    test::drainEvents(10);
    EXPECT_TRUE(missing.isLoading()) << "no text row: the skeleton stays";

    TextMessageViewModel vm;
    vm.setMessageId(QStringLiteral("t"));
    vm.start();
    waitFor([&] { return vm.hasText(); });
    EXPECT_EQ(vm.text(), seeded.text);
    // The mentions outside the text are dropped; the override character is no part of the address.
    ASSERT_EQ(vm.spanRanges().size(), 3u);
    // Three spans remain: the valid mention and two addresses. The comma after example.com/a is
    // left out of the address, and both get the https scheme they were written without.
    EXPECT_EQ(vm.spanRanges()[0], (_SpanRange{0, 4, _SpanType::mention, {}}));
    EXPECT_EQ(vm.spanRanges()[1].url, QStringLiteral("https://example.com/a"));
    EXPECT_EQ(vm.spanRanges()[2].url, QStringLiteral("https://evil.com"));

    QStringList opened;
    UrlRecorder handler;
    handler.opened = &opened;
    // Handlers are registered for the whole process. Both schemes are taken, so that no link opens
    // a real browser, and both are released before the handler goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &handler, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &handler, "open");
    vm.openLink(0); // a mention: nothing
    // The argument is an index into the spans. With three spans, 7 and -1 are out of range and
    // must be ignored, so just spans 1 and 2 reach the handler.
    vm.openLink(7);
    vm.openLink(-1);
    vm.openLink(1);
    vm.openLink(2);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    EXPECT_EQ(opened, (QStringList{QStringLiteral("https://example.com/a"), QStringLiteral("https://evil.com")}));

    // The countdown's end is reported by the view. The message is not removed but gets its
    // time-out time, from which the list then shows its burnt form.
    vm.onExpired();
    waitFor(
        [&] { return !world.rows(Query(QStringLiteral("SELECT 1 FROM message WHERE id = 't' AND timed_out_at IS NOT NULL"))).empty(); });
}

TEST_F(MessageListTest, OpeningTheBurnCardStartsTheCountdown)
{
    Seeded seeded = text(QStringLiteral("b"), localTime(2026, 3, 1, 9, 0));
    seeded.burnDuration = 5000;
    world.addMessage(seeded);
    BarMessageViewModel card;
    card.setMessageId(QStringLiteral("b"));
    card.openBarMessage();
    // The flag is set before the call returns, and that is what makes the second call below do
    // nothing.
    EXPECT_TRUE(card.opening());
    card.openBarMessage(); // while it opens: once
    waitFor([&] { return !card.opening(); });
    EXPECT_EQ(world.messages->opened, QStringList{QStringLiteral("b")});
    // The burn time is counted from the moment of opening, not from when the message was written.
    // The test clock is not advanced here, so it has to be exactly 5000 milliseconds from now.
    const auto rows = world.rows(Query(QStringLiteral("SELECT burn_at FROM message WHERE id = 'b'")));
    EXPECT_EQ(Timestamp::fromSql(rows.front().toText(QStringLiteral("burn_at"))).millisecondsSinceEpoch(),
              world.clock.nowUtc().addMSecs(5000).toMSecsSinceEpoch());
}

// Time moves only when the test advances the clock, so the texts can be compared exactly and an
// hour passes at once.
TEST(BarModifierCountdown, CountsDownOnTheClockAndExpiresOncePerBurnTime)
{
    test::ScreenWorld world;
    const QDateTime now = world.clock.nowUtc();
    {
        BarModifierState state;
        QSignalSpy expired(&state, &BarModifierState::expired);
        // The extra 400 milliseconds show that fractions are dropped: 3600.4 seconds read as
        // 1:00:00 and 3599.4 as 59:59. After 3600 seconds 0.4 are left, which counts as zero, so
        // the countdown expires there.
        state.setBurnAt(now.addMSecs(3600 * 1000 + 400));
        state.componentComplete();
        EXPECT_EQ(state.remainingText(), QStringLiteral("1:00:00"));
        EXPECT_TRUE(state.ticking());
        world.clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(state.remainingText(), QStringLiteral("59:59"));
        world.clock.advance(std::chrono::seconds(3599));
        EXPECT_EQ(state.remainingText(), QString());
        EXPECT_EQ(expired.count(), 1);
        EXPECT_FALSE(state.ticking());
        // More time passes after the end to show that no timer is left that would report it again.
        world.clock.advance(std::chrono::seconds(5));
        EXPECT_EQ(expired.count(), 1);
        // The same time again does not re-arm; a new one does.
        state.setBurnAt(now.addMSecs(3600 * 1000 + 400));
        EXPECT_EQ(expired.count(), 1);
        // A different burn time starts a new countdown, so the same object can expire a second
        // time.
        state.setBurnAt(world.clock.nowUtc().addSecs(5));
        EXPECT_EQ(state.remainingText(), QStringLiteral("00:05"));
        world.clock.advance(std::chrono::seconds(5));
        EXPECT_EQ(expired.count(), 2);
    }
    EXPECT_EQ(world.clock.pendingCount(), 0) << "a countdown that ended or went away leaves no timer";

    // Hours appear from 3600 seconds on and do not roll over into days: 25 * 3600 + 61 seconds
    // read as 25:01:01.
    const struct {
        std::int64_t seconds;
        const char *text;
    } texts[] = {{5, "00:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {25 * 3600 + 61, "25:01:01"}};
    for (const auto &t : texts) {
        BarModifierState state;
        state.setBurnAt(world.clock.nowUtc().addSecs(t.seconds));
        state.componentComplete();
        EXPECT_EQ(state.remainingText(), QString::fromLatin1(t.text));
    }
    // These countdowns were still running when they went out of scope, so the count shows that
    // destruction cancels their timers.
    EXPECT_EQ(world.clock.pendingCount(), 0);

    BarModifierState past;
    // The spy is in place before the burn time is set, because the signal is expected during the
    // setup itself.
    QSignalSpy pastExpired(&past, &BarModifierState::expired);
    past.setBurnAt(now.addSecs(-10));
    past.componentComplete();
    EXPECT_EQ(pastExpired.count(), 1) << "a burn time already passed expires at once";
    EXPECT_EQ(past.remainingText(), QString());

    BarModifierState readOnce;
    QSignalSpy readOnceExpired(&readOnce, &BarModifierState::expired);
    // A read-once message ends when its list is closed and not by time, so even a burn time in the
    // past must neither start a countdown nor report an end.
    readOnce.setReadOnce(true);
    readOnce.setBurnAt(now.addSecs(-10));
    readOnce.componentComplete();
    // No burn time has been set: the message has not been opened, and its countdown must wait.
    BarModifierState unopened;
    unopened.componentComplete();
    EXPECT_FALSE(readOnce.ticking());
    EXPECT_FALSE(unopened.ticking());
    EXPECT_EQ(readOnceExpired.count(), 0);
    EXPECT_EQ(world.clock.pendingCount(), 0);
}

// Two controllers stand for two open views of one conversation. Burning is tied to the last one
// that leaves it, whether it is destroyed or shows another conversation.
TEST_F(MessageListTest, ReadOnceMessagesBurnWhenTheLastListOfTheirConversationCloses)
{
    {
        MessageListController first;
        first.setConversationId(kConversation);
        first.componentComplete();
        {
            MessageListController second;
            second.setConversationId(kConversation);
            second.componentComplete();
            // Both controllers are registered now. The registry has to count them and not keep a
            // mere yes or no, or closing the second would end the conversation for the first.
            EXPECT_TRUE(ReadOnceBarMessageViewRegistry::isConversationOpen(kConversation));
        }
        test::drainEvents(10);
        EXPECT_TRUE(world.messages->burnedConversations.isEmpty()) << "another list still shows the conversation";
        // Moving to another conversation leaves the old one just as closing does, so its read-once
        // messages burn while the controller lives on.
        first.setConversationId(QStringLiteral("other"));
        test::drainEvents(10);
        EXPECT_EQ(world.messages->burnedConversations, QStringList{kConversation});
    }
    test::drainEvents(10);
    // The controller is gone, so the conversation it had moved to burns too, and the first is not
    // burned a second time.
    EXPECT_EQ(world.messages->burnedConversations, (QStringList{kConversation, QStringLiteral("other")}));
    EXPECT_FALSE(ReadOnceBarMessageViewRegistry::isConversationOpen(kConversation));
}

TEST_F(MessageListTest, ANewNewestMessageScrollsUnlessSomeoneElseWroteWhileTheReaderLooksBack)
{
    world.addMessage(text(QStringLiteral("m1"), localTime(2026, 3, 1, 9, 0)));
    MessageListController controller;
    controller.setConversationId(kConversation);
    // Connected before componentComplete, which starts the first load, so the scroll that belongs
    // to that load is counted as well.
    QSignalSpy scrolls(&controller, &MessageListController::scrollToLatestRequested);
    controller.componentComplete();
    waitFor([&] { return scrolls.count() == 1; }); // the first load, no previous message

    // The reader has scrolled away from the newest message. From here on the author of a new
    // message decides whether the list may jump.
    controller.setLatestVisible(false);
    world.addMessage(text(QStringLiteral("m2"), localTime(2026, 3, 1, 9, 1)));
    // The message has to be in the list before the count is checked; otherwise the unchanged count
    // would just mean that it had not arrived yet.
    waitFor([&] { return controller.viewModel()->indexOfMessage(QStringLiteral("m2")) == 0; });
    EXPECT_EQ(scrolls.count(), 1);
    // My own message scrolls although the newest row is still out of sight, since whoever sends
    // wants to see what was sent.
    world.addMessage(text(QStringLiteral("m3"), localTime(2026, 3, 1, 9, 2), test::ScreenWorld::kMe));
    waitFor([&] { return scrolls.count() == 2; });
    controller.setLatestVisible(true);
    world.addMessage(text(QStringLiteral("m4"), localTime(2026, 3, 1, 9, 3)));
    waitFor([&] { return scrolls.count() == 3; });

    QSignalSpy jumps(&controller, &MessageListController::scrollToIndexRequested);
    // The target is in the loaded window, so the jump is signalled at once. The unknown id after
    // it must add no second signal.
    controller.navigateToQuote(QStringLiteral("m2"));
    controller.navigateToQuote(QStringLiteral("missing"));
    ASSERT_EQ(jumps.count(), 1);
    EXPECT_EQ(jumps.first().first().toInt(), controller.viewModel()->indexOfMessage(QStringLiteral("m2")));
    EXPECT_FALSE(controller.isFaceVerified()) << "fails closed until the live face check reports the user";
}

} // namespace
} // namespace tolvic

#include "message_list_test.moc"

namespace tolvic {
namespace {

// The name comes from the sender of the file, so whatever could lead out of the chosen folder or
// hide the file is removed before it is suggested.
TEST(SaveMediaNameTest, TheSuggestedNameIsAPlainBaseName)
{
    // Both kinds of slash separate folders, whichever system runs the test. A leading dot and a
    // line break are dropped, letters outside ASCII are kept, and a name with nothing left becomes
    // "attachment".
    const std::pair<const char *, const char *> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../x", "x"},
        {"..\\..\\evil.exe", "evil.exe"},
        {".bashrc", "bashrc"},
        {"a\nb.png", "ab.png"},
        {"", "attachment"},
        {"../", "attachment"},
        {"Übersicht 2026.xlsx", "Übersicht 2026.xlsx"},
    };
    for (const auto &[given, suggested] : cases)
        EXPECT_EQ(cleanSuggestedFileName(QString::fromUtf8(given)), QString::fromUtf8(suggested)) << given;
}

TEST_F(MessageListTest, SaveMediaCopiesTheDownloadedFileWhereTheUserChose)
{
    ToastHost toasts;
    // The results of saving are reported as toasts, so this host has to be the active one to
    // receive them.
    toasts.makeActive();
    // 24 bytes repeated 40000 times make 960000 bytes, so a copy that stopped early would be
    // noticed.
    const QByteArray content = QByteArray("%PDF-1.4 the attachment ").repeated(40000);
    const QString stored = attachmentFilePath(test::ScreenWorld::kMe, QStringLiteral("blob-file.pdf"));
    {
        QFile file(stored);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Stores the message with its attachment and then sets the path by a statement of its own.
    // Without a path the attachment counts as not downloaded.
    const auto attachment = [&](const QString &id, const QString &sender, bool locked, const std::optional<QString> &path) {
        Seeded seeded = text(id, localTime(2026, 3, 1, 9, 0), sender);
        seeded.type = MessageType::attachment;
        seeded.attachmentLocked = locked;
        world.addMessage(seeded);
        if (path)
            world.rows(Query(QStringLiteral("UPDATE attachment_message SET path = ? WHERE message_id = ?"), {*path, id}));
    };
    // My own file can be saved although it is locked, because the lock restricts the receiver. Its
    // path is a bare name in the user's attachment folder; the next one is the same file as a full
    // path.
    attachment(QStringLiteral("mine"), test::ScreenWorld::kMe, true, QStringLiteral("blob-file.pdf"));
    attachment(QStringLiteral("unlocked"), kAnn, false, stored);
    attachment(QStringLiteral("locked"), kAnn, true, QStringLiteral("blob-file.pdf"));
    attachment(QStringLiteral("pending"), kAnn, false, std::nullopt);
    // This path and the climbing one after it point outside the attachment folder. Copying them
    // would let a stored row hand out any file the user can read.
    attachment(QStringLiteral("outside"), kAnn, false, QStringLiteral("/etc/hostname"));
    attachment(QStringLiteral("climbing"), kAnn, false, QStringLiteral("../../etc/hostname"));
    attachment(QStringLiteral("gone"), kAnn, false, QStringLiteral("blob-file.pdf"));
    // The file itself is still there, so the refusal has to come from the message having been
    // deleted.
    world.setMessageColumn(QStringLiteral("gone"), QStringLiteral("deleted_at"), SqlValue(QStringLiteral("2026-03-01T09:01:00.000Z")));
    world.addMessage(text(QStringLiteral("words"), localTime(2026, 3, 1, 9, 5)));

    QTemporaryDir target;
    QStringList suggested;
    std::optional<QString> answer;
    MessageListViewModel list(kConversation);
    // Stands in for the file dialog. It notes the suggested name and returns the answer of the
    // current case; no value means that the user cancelled. The name is taken by value, so it
    // lives as long as the coroutine.
    list.setSaveLocationChooser([&](QString name) -> QCoro::Task<std::optional<QString>> {
        suggested << name;
        std::optional<QString> chosen = answer;
        co_return chosen;
    });
    // An empty toast stands for a cancelled dialog. The last field says whether the chooser may be
    // reached at all, as refusals have to come before the user is asked for a place.
    struct Case {
        const char *id;
        std::optional<QString> answer;
        QString toast;
        bool asks;
    };
    const QString saved = target.filePath(QStringLiteral("saved.pdf"));
    const std::vector<Case> cases = {
        {"mine", saved, QStringLiteral("Media saved successfully"), true},
        {"unlocked", std::nullopt, QString(), true},
        {"locked", saved, QStringLiteral("Failed to save media"), false},
        {"pending", saved, QStringLiteral("Failed to save media"), false},
        {"outside", saved, QStringLiteral("Failed to save media"), false},
        {"climbing", saved, QStringLiteral("Failed to save media"), false},
        {"gone", saved, QStringLiteral("Failed to save media"), false},
        {"words", saved, QStringLiteral("Save media is only available for media messages"), false},
        {"nobody", saved, QStringLiteral("Unable to find message"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // Toasts of the previous case are dismissed first, or the wait below would end on an old
        // one.
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.data(toasts.index(0), ToastHost::IdRole).toInt());
        // The cases share one target, so the file is removed each time and its existence then
        // tells about the current case alone.
        QFile::remove(saved);
        suggested.clear();
        answer = c.answer;
        list.saveMediaMessage(QString::fromLatin1(c.id));
        if (c.toast.isEmpty()) {
            // Cancelling shows no toast, so the test waits for the chooser to be asked and then
            // gives a wrong toast time to appear.
            waitFor([&] { return !suggested.isEmpty(); });
            test::drainEvents(10);
            EXPECT_EQ(toasts.rowCount(), 0);
        } else {
            waitFor([&] { return toasts.rowCount() > 0; });
            EXPECT_EQ(toasts.messageAt(0), c.toast);
        }
        EXPECT_EQ(!suggested.isEmpty(), c.asks);
        if (c.asks)
            EXPECT_EQ(suggested, QStringList{QStringLiteral("report.pdf")});
        if (c.toast == QLatin1String("Media saved successfully")) {
            QFile copy(saved);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            // Hashes are compared in place of the contents, so that a failure does not print
            // nearly a megabyte.
            EXPECT_EQ(QCryptographicHash::hash(copy.readAll(), QCryptographicHash::Sha256),
                      QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        } else {
            // Neither a refusal nor a cancelled dialog may leave a file behind, not even an empty
            // one.
            EXPECT_FALSE(QFile::exists(saved));
        }
    }
}

TEST_F(MessageListTest, SaveMediaOfAGifFetchesItFromTheGifServiceAndSuggestsItsName)
{
    ToastHost toasts;
    toasts.makeActive();
    // Saving passes the bytes on as they come, so a GIF signature with filler is enough; nothing
    // in this test has to draw the picture.
    const QByteArray picture = QByteArray("GIF89a") + QByteArray(20000, 'g');
    test::FakeHttpServer server;
    server.setHandler([&](const test::FakeHttpServer::Request &request) {
        if (request.path == "/gifs/media/spin_01/giphy.gif") {
            test::FakeHttpServer::Response response;
            response.body = picture;
            response.headers = {{"Content-Type", "image/gif"}};
            return response;
        }
        return test::FakeHttpServer::json("{}", 404);
    });
    ServiceEndpoints endpoints;
    endpoints.gifMediaBaseUrl = server.url(QStringLiteral("/gifs")).toString();
    ServiceRegistry::instance().put<ServiceEndpoints>(std::make_shared<ServiceEndpoints>(endpoints));
    // A guard for leaving the scope: a shared_ptr calls its deleter even for a null pointer, which
    // a unique_ptr would not do. The endpoints are thus removed even when an assertion ends the
    // test early.
    const std::shared_ptr<void> unregister(nullptr, [](void *) { ServiceRegistry::instance().remove<ServiceEndpoints>(); });

    // The giphy row is optional, so a message whose row never came can be tested along with the
    // others.
    const auto gif = [&](const QString &id, const std::optional<QString> &giphy) {
        Seeded seeded = text(id, localTime(2026, 3, 1, 9, 0), kAnn);
        seeded.type = MessageType::giphy;
        world.addMessage(seeded);
        if (giphy)
            world.rows(Query(QStringLiteral("INSERT INTO giphy_message (message_id, giphy) VALUES (?, ?)"), {id, *giphy}));
    };
    // Four kinds of id: one the server has, one it answers with 404, one that is no valid id and
    // must not become an address, and a message without a row.
    gif(QStringLiteral("spin"), QStringLiteral("spin_01"));
    gif(QStringLiteral("unknown"), QStringLiteral("gone_02"));
    gif(QStringLiteral("hostile"), QStringLiteral("../../x?y"));
    gif(QStringLiteral("rowless"), std::nullopt);

    QTemporaryDir target;
    const QString saved = target.filePath(QStringLiteral("saved.gif"));
    QStringList suggested;
    std::optional<QString> answer;
    MessageListViewModel list(kConversation);
    list.setSaveLocationChooser([&](QString name) -> QCoro::Task<std::optional<QString>> {
        suggested << name;
        std::optional<QString> chosen = answer;
        co_return chosen;
    });
    // Here the last field says whether the server is asked. It differs from success: an unknown
    // GIF is fetched and still fails.
    struct Case {
        const char *id;
        std::optional<QString> answer;
        QString toast;
        bool fetches;
    };
    // The same GIF is saved twice, the second time with a cancelled dialog. Both cases expect a
    // request, so the picture is fetched before the user is asked and is not kept from one save to
    // the next.
    const std::vector<Case> cases = {
        {"spin", saved, QStringLiteral("Media saved successfully"), true},
        {"spin", std::nullopt, QString(), true},
        {"unknown", saved, QStringLiteral("Failed to save media"), true},
        {"hostile", saved, QStringLiteral("Failed to save media"), false},
        {"rowless", saved, QStringLiteral("Failed to save media"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        while (toasts.rowCount() > 0)
            toasts.dismiss(toasts.data(toasts.index(0), ToastHost::IdRole).toInt());
        QFile::remove(saved);
        suggested.clear();
        answer = c.answer;
        // The log covers all cases, so the difference gives the requests of this one.
        const std::size_t before = server.requests().size();
        list.saveMediaMessage(QString::fromLatin1(c.id));
        if (c.toast.isEmpty()) {
            waitFor([&] { return !suggested.isEmpty(); });
            test::drainEvents(10);
            EXPECT_EQ(toasts.rowCount(), 0);
        } else {
            waitFor([&] { return toasts.rowCount() > 0; });
            EXPECT_EQ(toasts.messageAt(0), c.toast);
        }
        // Only a GIF that was fetched is offered for saving, under its own name.
        const bool fetchedIt = c.fetches && c.toast != QLatin1String("Failed to save media");
        EXPECT_EQ(suggested, fetchedIt ? QStringList{QStringLiteral("giphy-spin_01.gif")} : QStringList());
        // An assertion and not an expectation, because the next check reads the last entry of the
        // log, which has to exist and belong to this case.
        ASSERT_EQ(server.requests().size() - before, c.fetches ? 1u : 0u);
        if (c.fetches)
            EXPECT_EQ(server.requests().back().header("User-Agent"), QByteArray("Tolvic Desktop/1.0"));
        if (c.toast == QLatin1String("Media saved successfully")) {
            QFile copy(saved);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            // The saved file must hold the same bytes the server sent, without being decoded and
            // written anew.
            EXPECT_EQ(copy.readAll(), picture);
        } else {
            EXPECT_FALSE(QFile::exists(saved));
        }
    }
}

} // namespace
} // namespace tolvic
