// The conversation list and its tiles over a real database: which conversations are listed, in
// which order and under which names, the search, the live updates as list steps, and each tile's
// states, badge and status icon.
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/conversation_list/conversation_list_view_model.h"
#include "ui/conversation_list/conversation_tile_view_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
using test::localTime;

// Seeds conversations, messages and users through `world`, builds the view models over that data
// and compares what they show with hand-worked expectations. Loads and live updates arrive through
// the event loop, so a test makes its write, pumps events until `settled` and its own condition
// hold, and only then compares. Data seeded before a view model is built belongs to its first
// load; later writes exercise the live path. The tile fixture extends the list fixture: a database
// change reaches the list's model first, and the tile takes its state from the matching row. The
// last test needs no database and checks plain functions.
class ConversationListTest : public ::testing::Test {
protected:
    ConversationListTest()
    {
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        // The stray spaces are deliberate. Joined with a space the parts give " Bob  Brown ", and
        // trimming takes off just the ends, so the expected name is "Bob  Brown" with two spaces
        // inside.
        world.addUser(QStringLiteral("bob"), QStringLiteral(" Bob "), QStringLiteral("Brown "));
    }

    // Recipients stay at their default here, so a test that needs a delivery or read status fills
    // its own `Seeded`, as is done for "m2" in the tile test.
    void message(const QString &id, const QString &conversation, const QString &sender, const QDateTime &at)
    {
        Seeded seeded;
        seeded.id = id;
        seeded.conversationId = conversation;
        seeded.senderId = sender;
        seeded.createdAt = at;
        seeded.text = QStringLiteral("hello");
        world.addMessage(seeded);
    }

    // Reads the model's rows, which are what remains after the search filter.
    // `list.state().entries` is no substitute, because it keeps the entries that a search hides.
    static std::vector<QString> shownIds(const ConversationListViewModel &list)
    {
        std::vector<QString> ids;
        for (const ConversationEntry &entry : list.model()->entries())
            ids.push_back(entry.conversation.id);
        return ids;
    }
    static std::vector<QString> shownNames(const ConversationListViewModel &list)
    {
        std::vector<QString> names;
        for (const ConversationEntry &entry : list.model()->entries())
            names.push_back(entry.name);
        return names;
    }
    // Both flags must be clear: one belongs to the view model, the other to its row model. After a
    // database write this can still be true from before the change was noticed, so such waits add
    // a condition on the expected rows.
    static bool settled(const ConversationListViewModel &list) { return !list.isLoading() && !list.model()->isUpdating(); }
    // `ASSERT_TRUE` needs a function returning void, and this wrapper lets `tile()`, which returns
    // a value, wait too. On a timeout it returns from here alone: the test counts as failed but
    // goes on with its next line.
    static void waitFor(const std::function<bool()> &done) { ASSERT_TRUE(test::processEventsUntil(done, 60000)); }

    // As a fixture member it outlives the view models that a test body creates as locals, so the
    // database is still there while they are destroyed.
    test::ScreenWorld world;
};

TEST_F(ConversationListTest, ListsGroupsAndConversationsWithMessagesNewestFirstUnderTheirNames)
{
    const QDateTime t0 = localTime(2026, 3, 1, 8, 0);
    world.addConversation(QStringLiteral("c-ann"), ConversationType::oneToOne, std::nullopt,
                          {test::ScreenWorld::kMe, QStringLiteral("ann")}, t0);
    world.addConversation(QStringLiteral("c-bob"), ConversationType::oneToOne, std::nullopt,
                          {test::ScreenWorld::kMe, QStringLiteral("bob")}, t0);
    // Has no other member to take a name from, so it is expected as "Unknown User". Message "m2"
    // is what gets it listed.
    world.addConversation(QStringLiteral("c-alone"), ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe}, t0);
    world.addConversation(QStringLiteral("g-team"), ConversationType::group, QStringLiteral("Team"), {test::ScreenWorld::kMe},
                          t0.addSecs(60));
    // Created at the same second as "g-team", so the id decides between them: 'u' sorts after 't',
    // and in descending order "g-untitled" comes first.
    world.addConversation(QStringLiteral("g-untitled"), ConversationType::group, std::nullopt, {test::ScreenWorld::kMe}, t0.addSecs(60));
    world.addConversation(QStringLiteral("g-gone"), ConversationType::group, QStringLiteral("Gone"), {test::ScreenWorld::kMe},
                          t0.addSecs(90));
    // At t0+90 this group would sort ahead of the two groups at t0+60, so its absence from the
    // expected ids shows that deletion removes it.
    world.deleteConversation(QStringLiteral("g-gone"));
    // Message time outranks creation time: "c-ann" was created at t0, before the groups, yet this
    // message at t0+300 puts it first, and "m2" at t0+200 puts "c-alone" second.
    message(QStringLiteral("m1"), QStringLiteral("c-ann"), QStringLiteral("ann"), t0.addSecs(300));
    message(QStringLiteral("m2"), QStringLiteral("c-alone"), test::ScreenWorld::kMe, t0.addSecs(200));

    ConversationListViewModel list;
    // Attached before the first rows arrive, so the tester checks the model's signals and indexes
    // during the initial fill as well. In Fatal mode a violation ends the whole test program
    // instead of failing one expectation.
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // No events have been pumped since the constructor ran, so the list must still be loading.
    // Moving this check below the wait would defeat it.
    EXPECT_TRUE(list.isLoading());
    EXPECT_EQ(list.state().toString(), QStringLiteral("ConversationListState.loading()"));
    waitFor([&] { return settled(list); });

    // c-bob has no message and is no group: not listed. Equal update times: created_at, then id, descending.
    EXPECT_EQ(shownIds(list), (std::vector<QString>{QStringLiteral("c-ann"), QStringLiteral("c-alone"), QStringLiteral("g-untitled"),
                                                    QStringLiteral("g-team")}));
    EXPECT_EQ(shownNames(list), (std::vector<QString>{QStringLiteral("Ann Lee"), QStringLiteral("Unknown User"),
                                                      QStringLiteral("Unknown Group Chat"), QStringLiteral("Team")}));
    EXPECT_EQ(list.state().entries.size(), 4u);
    EXPECT_TRUE(
        list.state().toString().startsWith(QStringLiteral("ConversationListState.data(entries: [ConversationEntry(conversation: ")));

    // The first message to Bob lists the conversation at the top, with Bob's trimmed name.
    message(QStringLiteral("m3"), QStringLiteral("c-bob"), test::ScreenWorld::kMe, t0.addSecs(400));
    // The row count is part of the condition because the list may still look settled with its four
    // old rows right after the write.
    waitFor([&] { return settled(list) && list.model()->rowCount() == 5; });
    EXPECT_EQ(shownIds(list).front(), QStringLiteral("c-bob"));
    EXPECT_EQ(shownNames(list).front(), QStringLiteral("Bob  Brown"));
}

TEST_F(ConversationListTest, LiveChangesArriveAsMovesInsertionsRemovalsAndChangesNeverAsAReset)
{
    const QDateTime t0 = localTime(2026, 3, 1, 8, 0);
    for (int i = 0; i < 6; ++i)
        world.addConversation(QStringLiteral("g%1").arg(i), ConversationType::group, QStringLiteral("Group %1").arg(i),
                              {test::ScreenWorld::kMe}, t0.addSecs(i * 60));
    ConversationListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list) && list.model()->rowCount() == 6; });
    // The spies start after the first fill, so those insertions or a reset during it are not
    // counted. Their counts then add up over all the steps below.
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    QSignalSpy moves(list.model(), &QAbstractItemModel::rowsMoved);
    QSignalSpy inserts(list.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(list.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(list.model(), &QAbstractItemModel::dataChanged);

    // Creation times run from t0 for "g0" to t0+300 for "g5", so "g0" starts in the last row. A
    // message at t0+3600 takes it to the first, which must arrive as one move.
    message(QStringLiteral("m"), QStringLiteral("g0"), QStringLiteral("ann"), t0.addSecs(3600));
    waitFor([&] { return settled(list) && shownIds(list).front() == QStringLiteral("g0"); });
    EXPECT_EQ(moves.count(), 1);

    // t0+7200 is later than the message in "g0", so the new group must be inserted above it.
    world.addConversation(QStringLiteral("g-new"), ConversationType::group, QStringLiteral("New"), {test::ScreenWorld::kMe},
                          t0.addSecs(7200));
    waitFor([&] { return settled(list) && list.model()->rowCount() == 7; });
    EXPECT_EQ(inserts.count(), 1);
    EXPECT_EQ(shownIds(list).front(), QStringLiteral("g-new"));

    world.deleteConversation(QStringLiteral("g3"));
    waitFor([&] { return settled(list) && list.model()->rowCount() == 6; });
    EXPECT_EQ(removals.count(), 1);

    // Changes the title alone, with no new message, so the row's content is what has to be
    // updated.
    world.rows(Query(QStringLiteral("UPDATE conversation SET title = 'Renamed' WHERE id = 'g1'")));
    waitFor([&] {
        const auto names = shownNames(list);
        return settled(list) && std::count(names.begin(), names.end(), QStringLiteral("Renamed")) == 1;
    });
    // A lower bound, because the earlier steps may have changed row data too; the new message in
    // "g0" is one example.
    EXPECT_GE(changes.count(), 1);
    // Checked last so that it covers the move, the insertion, the removal and the rename. A reset
    // would make attached views drop their selection and current item.
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(ConversationListTest, SearchMatchesPartOfTheNameIgnoringCaseWithoutTrimming)
{
    const QDateTime t0 = localTime(2026, 3, 1, 8, 0);
    world.addConversation(QStringLiteral("c-ann"), ConversationType::oneToOne, std::nullopt,
                          {test::ScreenWorld::kMe, QStringLiteral("ann")}, t0);
    // Without a message this one-to-one conversation would not be listed, and the "Ann Lee" cases
    // would find nothing.
    message(QStringLiteral("m1"), QStringLiteral("c-ann"), QStringLiteral("ann"), t0);
    world.addConversation(QStringLiteral("g-team"), ConversationType::group, QStringLiteral("team lead"), {test::ScreenWorld::kMe}, t0);
    world.addConversation(QStringLiteral("g-untitled"), ConversationType::group, std::nullopt, {test::ScreenWorld::kMe}, t0);
    ConversationListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });

    // Expected names are in `QString` order, where capitals come before small letters, hence "team
    // lead" last. " lea" matches the space inside "team lead", while " ann" finds nothing because
    // "Ann Lee" has no space before "Ann". "unknown group" shows that the fallback title can be
    // searched as well.
    const struct {
        const char *query;
        std::vector<QString> names;
    } cases[] = {
        {"", {QStringLiteral("Ann Lee"), QStringLiteral("Unknown Group Chat"), QStringLiteral("team lead")}},
        {"ANN", {QStringLiteral("Ann Lee")}},
        {"lee", {QStringLiteral("Ann Lee")}},
        {"LEA", {QStringLiteral("team lead")}},
        {" lea", {QStringLiteral("team lead")}},
        {" ann", {}},
        {"unknown group", {QStringLiteral("Unknown Group Chat")}},
        {"zzz", {}},
    };
    for (const auto &c : cases) {
        list.setSearchQuery(QString::fromLatin1(c.query));
        // Waits on `settled` alone, which relies on `setSearchQuery` marking the list as busy
        // before it returns. If that became deferred, the rows of the previous query could be
        // compared.
        waitFor([&] { return settled(list); });
        std::vector<QString> names = shownNames(list);
        // Sorted so that the cases test matching and do not depend on how conversations with equal
        // times are ordered.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.query;
    }
    // The view model's state keeps every entry; only the shown rows are filtered.
    EXPECT_EQ(list.state().entries.size(), 3u);
}

TEST_F(ConversationListTest, WithoutASearchTheNewestConversationsComeInAWindowThatGrows)
{
    const QDateTime t0 = localTime(2026, 3, 1, 8, 0);
    // Ten more than one page, so the first window cannot hold everything and there is something
    // left to load.
    const int total = ConversationListViewModel::kPageSize + 10;
    // The ids are padded to three digits but the titles are not. A search for "group 0" therefore
    // finds "Group 0" alone: "Group 10" contains "group 1", not "group 0".
    for (int i = 0; i < total; ++i)
        world.addConversation(QStringLiteral("g%1").arg(i, 3, 10, QLatin1Char('0')), ConversationType::group,
                              QStringLiteral("Group %1").arg(i), {test::ScreenWorld::kMe}, t0.addSecs(i * 60));
    ConversationListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });
    EXPECT_EQ(list.model()->rowCount(), ConversationListViewModel::kPageSize);
    EXPECT_EQ(shownIds(list).front(), QStringLiteral("g%1").arg(total - 1, 3, 10, QLatin1Char('0')));
    EXPECT_TRUE(list.canLoadMore());

    // A search looks at every conversation, the oldest too.
    list.setSearchQuery(QStringLiteral("group 0"));
    waitFor([&] { return settled(list) && shownIds(list) == std::vector<QString>{QStringLiteral("g000")}; });
    // A search is not limited to the window, so nothing is left to load while one is active.
    EXPECT_FALSE(list.canLoadMore());
    list.setSearchQuery(QString());
    waitFor([&] { return settled(list) && list.model()->rowCount() == ConversationListViewModel::kPageSize; });

    // The oldest conversation gets a message: it comes into the window at the top.
    message(QStringLiteral("m"), QStringLiteral("g000"), QStringLiteral("ann"), t0.addSecs(total * 60));
    // The newest group was created at (total - 1) * 60 seconds, so a message at total * 60 is one
    // minute later and sorts first.
    waitFor([&] { return settled(list) && shownIds(list).front() == QStringLiteral("g000"); });
    // The window keeps its size: as "g000" enters at the top, the oldest row shown has to drop
    // out.
    EXPECT_EQ(list.model()->rowCount(), ConversationListViewModel::kPageSize);

    list.loadMore();
    list.loadMore(); // while the wider window loads: no further page
    waitFor([&] { return settled(list) && list.model()->rowCount() == total; });
    EXPECT_FALSE(list.canLoadMore());
}

// Builds on the list fixture for its users, `message` and `waitFor`, and adds tiles that are
// driven by a real list instead of hand-made rows.
class ConversationTileTest : public ConversationListTest {
protected:
    // A tile fed by the list's row as the list's delegate feeds it: the row's "tile" role when the
    // tile is made, and again whenever the list's rows change. One list serves every tile.
    std::unique_ptr<ConversationTileViewModel> tile(const QString &id)
    {
        // Created on the first call rather than in the constructor, so a test can seed its data
        // beforehand. The wait makes sure the rows exist when the first `feed` runs.
        if (!m_list) {
            m_list = std::make_unique<ConversationListViewModel>();
            waitFor([&] { return settled(*m_list); });
        }
        auto vm = std::make_unique<ConversationTileViewModel>();
        // Must come before `feed`, which finds the tile's row by comparing this id.
        vm->setConversationId(id);
        // The caller receives ownership, so the lambda keeps a plain pointer. That pointer is also
        // the context object of the connections below, and Qt drops them when the tile is
        // destroyed.
        ConversationTileViewModel *raw = vm.get();
        const auto feed = [this, raw] {
            const ConversationListModel &model = *m_list->model();
            for (int i = 0; i < model.rowCount(); ++i) {
                const QModelIndex index = model.index(i);
                // If no row has this id, `setRow` is not called, which is why the tile for
                // "nowhere" is still loading at the end of its test.
                if (model.data(index, ConversationListModel::ConversationIdRole).toString() == raw->conversationId())
                    raw->setRow(model.data(index, ConversationListModel::TileRole));
            }
        };
        feed();
        QObject::connect(m_list->model(), &QAbstractItemModel::dataChanged, raw, feed);
        // Covers a conversation that enters the list after its tile was made; `dataChanged` covers
        // one that is already listed.
        QObject::connect(m_list->model(), &QAbstractItemModel::rowsInserted, raw, feed);
        // Starts after the first `feed`, so a conversation that is already listed has its row by
        // then and the tile can be loaded without another wait.
        vm->start();
        return vm;
    }

    // A member of the derived fixture, so it is destroyed before `world` in the base, and after
    // the tiles, which are locals of the test body.
    std::unique_ptr<ConversationListViewModel> m_list;
};

TEST_F(ConversationTileTest, LoadsThenFollowsUnreadCountAndTheStatusOfMyNewestMessage)
{
    const QDateTime t0 = localTime(2026, 3, 1, 8, 0);
    world.addConversation(QStringLiteral("c-ann"), ConversationType::oneToOne, std::nullopt,
                          {test::ScreenWorld::kMe, QStringLiteral("ann")}, t0);
    world.rows(Query(QStringLiteral("UPDATE \"user\" SET profile_picture = 'pic-ann' WHERE id = 'ann'")));
    message(QStringLiteral("m1"), QStringLiteral("c-ann"), QStringLiteral("ann"), t0.addSecs(60));

    // The list's row is there when the tile is made: no loading step is left to show.
    auto vm = tile(QStringLiteral("c-ann"));
    // Deliberately without a wait: `tile()` has to return a tile that is already loaded.
    EXPECT_EQ(vm->state().kind, ConversationTileState::loaded);
    ConversationTileData expected;
    expected.conversationId = QStringLiteral("c-ann");
    expected.title = QStringLiteral("Ann Lee");
    expected.unreadCount = 1;
    expected.conversationType = ConversationType::oneToOne;
    expected.logoId = QStringLiteral("pic-ann");
    expected.otherUserId = QStringLiteral("ann");
    // Ann wrote the newest message, so it is not a sent one and its read flag stays unset.
    // Together these give the `none` status expected below.
    expected.lastMessageIsSent = false;
    expected.lastMessageIsRead = std::nullopt;
    expected.lastMessageTime = Timestamp::fromMillisecondsSinceEpoch(t0.addSecs(60).toMSecsSinceEpoch());
    EXPECT_EQ(vm->state().data, expected) << qPrintable(vm->state().toString());
    EXPECT_EQ(vm->badgeText(), QStringLiteral("1"));
    EXPECT_EQ(vm->messageStatus(), MessageStatus::none);

    // My reply: sent; its recipient reads it: read. The count drops once I read Ann's message.
    Seeded mine;
    mine.id = QStringLiteral("m2");
    mine.conversationId = QStringLiteral("c-ann");
    mine.senderId = test::ScreenWorld::kMe;
    mine.createdAt = t0.addSecs(120);
    mine.text = QStringLiteral("hi");
    // Delivered is not yet read, so the icon is expected to be `sent` until the recipient's row is
    // updated.
    mine.recipients = {{QStringLiteral("ann"), MessageRecipientStatus::delivered}};
    world.addMessage(mine);
    waitFor([&] { return vm->messageStatus() == MessageStatus::sent; });
    world.rows(
        Query(QStringLiteral("UPDATE message_recipient SET status = ? WHERE message_id = 'm2'"), code(MessageRecipientStatus::read)));
    waitFor([&] { return vm->messageStatus() == MessageStatus::read; });
    world.markReadByMe(QStringLiteral("m1"));
    waitFor([&] { return vm->unreadCount() == 0; });
    EXPECT_EQ(vm->badgeText(), QString());

    // A new message of Ann's again: no status icon.
    message(QStringLiteral("m3"), QStringLiteral("c-ann"), QStringLiteral("ann"), t0.addSecs(180));
    // Both parts are needed: the icon goes because the newest message is Ann's again, and the
    // count is 1, not 2, because "m1" has been read.
    waitFor([&] { return vm->messageStatus() == MessageStatus::none && vm->unreadCount() == 1; });

    vm->close();
    const auto before = vm->state();
    message(QStringLiteral("m4"), QStringLiteral("c-ann"), QStringLiteral("ann"), t0.addSecs(240));
    // Nothing is expected to happen, so there is no condition to wait for; events are pumped for a
    // fixed amount instead. The list still runs and `feed` is still connected, so it is the closed
    // tile that has to ignore the new row.
    test::drainEvents(20);
    EXPECT_EQ(vm->state(), before) << "a closed tile follows nothing";
}

TEST_F(ConversationTileTest, GroupsBadgesAndFailures)
{
    const QDateTime t0 = localTime(2026, 3, 1, 8, 0);
    world.addConversation(QStringLiteral("g"), ConversationType::group, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("ann")}, t0);
    world.rows(Query(QStringLiteral("UPDATE conversation SET logo = 'logo-g' WHERE id = 'g'")));
    std::vector<Seeded> seededMessages;
    // One hundred unread messages take the count past what the badge spells out: `unreadCount`
    // stays exactly 100 while the text becomes "99+".
    for (int i = 0; i < 100; ++i) {
        Seeded seeded;
        seeded.id = QStringLiteral("m%1").arg(i);
        seeded.conversationId = QStringLiteral("g");
        seeded.senderId = QStringLiteral("ann");
        seeded.createdAt = t0.addSecs(i);
        seededMessages.push_back(seeded);
    }
    world.addMessages(seededMessages);
    auto group = tile(QStringLiteral("g"));
    waitFor([&] { return group->state().kind == ConversationTileState::loaded; });
    EXPECT_EQ(group->title(), QStringLiteral("Unknown Group Chat"));
    EXPECT_EQ(group->logoId(), QStringLiteral("logo-g"));
    // Ann is a member here too, but a group has no single other user, so the id stays empty.
    EXPECT_EQ(group->otherUserId(), QString());
    EXPECT_TRUE(group->isGroup());
    EXPECT_EQ(group->unreadCount(), 100);
    EXPECT_EQ(group->badgeText(), QStringLiteral("99+"));

    // A conversation that does not exist stays loading.
    auto missing = tile(QStringLiteral("nowhere"));
    test::drainEvents(20);
    EXPECT_EQ(missing->state().kind, ConversationTileState::loading);
}

TEST_F(ConversationTileTest, FollowsItsConversationAndItsOtherMemberThroughTheListsRow)
{
    const QDateTime t0 = localTime(2026, 3, 1, 8, 0);
    world.addConversation(QStringLiteral("g"), ConversationType::group, QStringLiteral("Team"), {test::ScreenWorld::kMe}, t0);
    world.addConversation(QStringLiteral("c-ann"), ConversationType::oneToOne, std::nullopt,
                          {test::ScreenWorld::kMe, QStringLiteral("ann")}, t0);
    message(QStringLiteral("m1"), QStringLiteral("c-ann"), QStringLiteral("ann"), t0.addSecs(60));

    auto group = tile(QStringLiteral("g"));
    auto ann = tile(QStringLiteral("c-ann"));
    waitFor([&] { return group->state().kind == ConversationTileState::loaded && ann->state().kind == ConversationTileState::loaded; });
    EXPECT_EQ(group->title(), QStringLiteral("Team"));
    EXPECT_FALSE(group->hasLogo());
    EXPECT_EQ(ann->title(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(ann->otherUserId(), QStringLiteral("ann"));
    EXPECT_FALSE(ann->hasLogo());

    // The group's row changes: its title and its logo.
    world.rows(Query(QStringLiteral("UPDATE conversation SET title = 'Climbers', logo = 'logo-g' WHERE id = 'g'")));
    // One UPDATE wrote title and logo together, so once the title shows, the logo can be checked
    // without a second wait.
    waitFor([&] { return group->title() == QStringLiteral("Climbers"); });
    EXPECT_EQ(group->logoId(), QStringLiteral("logo-g"));

    // Ann's name and picture change.
    world.rows(Query(QStringLiteral("UPDATE \"user\" SET first_name = 'Anna', profile_picture = 'pic-ann' WHERE id = 'ann'")));
    waitFor([&] { return ann->title() == QStringLiteral("Anna Lee"); });
    EXPECT_EQ(ann->logoId(), QStringLiteral("pic-ann"));
    EXPECT_EQ(ann->unreadCount(), 1);
    // The change to Ann's row makes `feed` run for both tiles, and matching by id must keep the
    // group's tile as it was.
    EXPECT_EQ(group->title(), QStringLiteral("Climbers"));
}

// The first flag says whether the newest message is mine, the second whether it has been read. The
// second matters only when the first is true, and an unset flag counts as false: (true, unset)
// gives `sent`, (false, true) gives `none`.
TEST(ConversationTileStatus, IconFollowsBothFlags)
{
    EXPECT_EQ(ConversationTileViewModel::statusFor(true, true), MessageStatus::read);
    EXPECT_EQ(ConversationTileViewModel::statusFor(true, false), MessageStatus::sent);
    EXPECT_EQ(ConversationTileViewModel::statusFor(true, std::nullopt), MessageStatus::sent);
    EXPECT_EQ(ConversationTileViewModel::statusFor(false, true), MessageStatus::none);
    EXPECT_EQ(ConversationTileViewModel::statusFor(std::nullopt, std::nullopt), MessageStatus::none);
    EXPECT_EQ(ConversationTileEvent::loadEvent(QStringLiteral("c")).toString(),
              QStringLiteral("ConversationTileEvent.load(conversationId: c)"));
    EXPECT_EQ(ConversationTileState().toString(), QStringLiteral("ConversationTileState.initial()"));
}

} // namespace
} // namespace tolvic
