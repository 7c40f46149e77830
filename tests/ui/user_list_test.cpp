// The contact list of the contacts screen and of the conversation dialogs, over a real database:
// who is listed, the filter, the sections and their order, and the live updates as list steps
// under the model tester.
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "ui/components/user_list_view_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

// Checks a contact list view model at three levels: its static section and grouping functions with
// users built in memory, the repository query for the first few contacts, and the live list over
// rows written to a test database. The live tests write contacts, construct the view model,
// process events until it has settled, then compare two results: the state's lists, which keep the
// query's order, and the model's rows, which stand in section order. Where these orders may
// differ, both sides are sorted by id before comparing. Signal spies then tell whether rows were
// inserted, removed, moved or reset on the way.
User user(const QString &id, const QString &first, const QString &last, const QString &email = QString())
{
    User u;
    u.id = id;
    u.firstName = first;
    u.lastName = last;
    u.email = email.isEmpty() ? id + QStringLiteral("@local.test") : email;
    u.contactStatusId = ContactStatus::added;
    return u;
}

// Each test runs on a fresh fixture and so on its own world. The signed-in user's row counts as a
// contact there, which is why expected totals are one higher than the number of users a test adds.
class UserListTest : public ::testing::Test {
protected:
    // A user added this way is listed without further steps; a test that wants another status, a
    // deletion or a certain email updates the row afterwards.
    void addUser(const QString &id, const QString &first, const QString &last) { world.addUser(id, first, last); }
    // Drops whatever rows the statement returns. An open view model notices these writes, which
    // the live updates below rely on.
    void execute(const QString &sql) { world.rows(Query(sql)); }

    // Ids in row order, read from the model and not from the state, so this is what a view would
    // draw.
    static std::vector<QString> shownIds(const UserListViewModel &list)
    {
        std::vector<QString> ids;
        for (const UserListEntry &entry : list.model()->entries())
            ids.push_back(entry.user.id);
        return ids;
    }
    // Keeps the order of `users`, so comparing the result checks the order as well as the members.
    static std::vector<QString> ids(const std::vector<User> &users)
    {
        std::vector<QString> out;
        for (const User &u : users)
            out.push_back(u.id);
        return out;
    }
    // Both halves are needed: the state can be loaded while the model is still applying its row
    // steps. Right after a database write this may still hold for the old rows, so waits for a
    // live update also ask for the expected result.
    static bool settled(const UserListViewModel &list) { return !list.isLoading() && !list.model()->isUpdating(); }
    // ASSERT_TRUE leaves only this function: when the condition is not met the test is marked as
    // failed, but the caller's next lines still run.
    static void waitFor(const std::function<bool()> &done) { ASSERT_TRUE(test::processEventsUntil(done)); }

    // As a member of the fixture it outlives the view models, which are locals of the test bodies.
    test::ScreenWorld world;
};

// Four users are written, but the pending request and the deleted contact must stay out of the
// first list. The same two columns are then changed while the list is open, to see rows join and
// leave.
TEST_F(UserListTest, ListsAddedContactsThatAreNotDeletedAndFollowsThemLive)
{
    addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
    addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
    addUser(QStringLiteral("req"), QStringLiteral("Rita"), QStringLiteral("Request"));
    addUser(QStringLiteral("gone"), QStringLiteral("Gus"), QStringLiteral("Gone"));
    execute(QStringLiteral("UPDATE \"user\" SET contact_status_id = %1 WHERE id = 'req'").arg(code(ContactStatus::requestSent)));
    execute(QStringLiteral("UPDATE \"user\" SET deleted_at = 1 WHERE id = 'gone'"));

    UserListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // No event has been processed since construction, so the first read cannot have been delivered
    // yet.
    EXPECT_TRUE(list.isLoading());
    EXPECT_EQ(list.state().toString(), QStringLiteral("UserListState.loading()"));
    // A filter given while loading waits for the first list.
    list.updateFilter(QStringLiteral("b"));
    EXPECT_TRUE(list.isLoading());
    waitFor([&] { return settled(list); });

    // Query order (first name): Ann, Bob, Mia (the signed-in user's row is a contact here too).
    EXPECT_EQ(ids(list.state().all()), (std::vector<QString>{QStringLiteral("ann"), QStringLiteral("bob"), test::ScreenWorld::kMe}));
    // The filter narrows only filtered(); all() above still holds the three contacts.
    EXPECT_EQ(ids(list.state().filtered()), (std::vector<QString>{QStringLiteral("bob")}));
    EXPECT_TRUE(list.state().toString().startsWith(QStringLiteral("UserListState.loaded(allUsers: [User(")));

    // The spies start after the first load, so they count only the steps from the filtered list
    // onwards.
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(list.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(list.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(list.model(), &QAbstractItemModel::dataChanged);
    list.updateFilter(QString());
    waitFor([&] { return settled(list) && list.model()->rowCount() == 3; });
    EXPECT_EQ(shownIds(list), (std::vector<QString>{QStringLiteral("ann"), QStringLiteral("bob"), test::ScreenWorld::kMe}));

    // A request accepted later joins; a contact deleted later leaves; a rename changes its row.
    execute(QStringLiteral("UPDATE \"user\" SET contact_status_id = %1 WHERE id = 'req'").arg(code(ContactStatus::added)));
    // The row count is part of the condition because the list still looks settled, with three
    // rows, until the write has reached it.
    waitFor([&] { return settled(list) && list.model()->rowCount() == 4; });
    execute(QStringLiteral("UPDATE \"user\" SET deleted_at = 1 WHERE id = 'ann'"));
    waitFor([&] { return settled(list) && list.model()->rowCount() == 3; });
    execute(QStringLiteral("UPDATE \"user\" SET last_name = 'Black' WHERE id = 'bob'"));
    // Ann has left by now, so Bob is row 0.
    waitFor([&] { return settled(list) && list.model()->at(0).fullName == QStringLiteral("Bob Black"); });
    EXPECT_EQ(shownIds(list), (std::vector<QString>{QStringLiteral("bob"), test::ScreenWorld::kMe, QStringLiteral("req")}));
    // Clearing the filter inserts rows around Bob and the accepted request inserts one more. These
    // are lower bounds, since neighbouring rows may share one signal.
    EXPECT_GE(inserts.count(), 2);
    EXPECT_GE(removals.count(), 1);
    EXPECT_GE(changes.count(), 1);
    // A reset would make a view rebuild all its rows, so each change has to arrive as single
    // steps.
    EXPECT_EQ(resets.count(), 0);

    // Closed: the query is cancelled and nothing more changes.
    list.close();
    addUser(QStringLiteral("zed"), QStringLiteral("Zed"), QStringLiteral("Zero"));
    // There is no condition to wait for when nothing should happen; the events get their chance to
    // run, and a list still listening would then count four rows.
    test::drainEvents(20);
    EXPECT_EQ(list.model()->rowCount(), 3);
}

// Only Cy's email is replaced, so that a filter can match a contact by email and not by name.
TEST_F(UserListTest, FilterMatchesNameOrEmailIgnoringCaseAlsoAfterTheContactsEmitAgain)
{
    addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("bolton"));
    addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
    addUser(QStringLiteral("cy"), QStringLiteral("Cy"), QStringLiteral("Cole"));
    execute(QStringLiteral("UPDATE \"user\" SET email = 'c.boyd@example.test' WHERE id = 'cy'"));
    UserListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });

    // "BO" finds Ann by her last name, Bob by his first and Cy only by c.boyd in the email. "n b"
    // spans the blank between Ann's names, while " bob" finds nobody because the filter is not
    // trimmed. Each id list is compared both in query order and in sorted order, so a new case
    // must list ids that are ascending in both.
    const struct {
        const char *filter;
        std::vector<QString> ids;
    } cases[] = {
        {"", {QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy"), test::ScreenWorld::kMe}},
        {"BO", {QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy")}},
        {"n b", {QStringLiteral("ann")}},
        {"EXAMPLE.TEST", {QStringLiteral("cy")}},
        {"mia meyer", {test::ScreenWorld::kMe}},
        {" bob", {}},
        {"zzz", {}},
    };
    for (const auto &c : cases) {
        list.updateFilter(QString::fromLatin1(c.filter));
        waitFor([&] { return settled(list); });
        EXPECT_EQ(ids(list.state().filtered()), c.ids) << c.filter;
        std::vector<QString> shown = shownIds(list);
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, c.ids) << c.filter;
        // Emptiness follows the filter: " bob" leaves the list empty although four contacts exist.
        EXPECT_EQ(list.isEmpty(), c.ids.empty()) << c.filter;
    }

    // An unrelated write re-runs the contact query: the filter still applies.
    list.updateFilter(QStringLiteral("BO"));
    waitFor([&] { return settled(list); });
    addUser(QStringLiteral("dan"), QStringLiteral("Dan"), QStringLiteral("Dale"));
    // Dan does not match "BO", so the row count stays at three; only all(), growing from four to
    // five, shows that the query ran again.
    waitFor([&] { return settled(list) && list.state().all().size() == 5; });
    EXPECT_EQ(ids(list.state().filtered()), (std::vector<QString>{QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy")}));
}

// Leading blanks are skipped and the first character is composed before it becomes the section, so
// both spellings of É give the same one. A character without an upper case form, such as an emoji,
// stays as it is, and a blank or empty name has an empty section.
TEST(UserListSections, FirstPerceivedCharacterUpperCasedNeverHalfASurrogatePair)
{
    const struct {
        QString name;
        QString section;
    } cases[] = {
        {QStringLiteral("Ann Lee"), QStringLiteral("A")},
        {QStringLiteral("ann lee"), QStringLiteral("A")},
        {QStringLiteral("  Bob Brown"), QStringLiteral("B")},
        {QString::fromUtf8("\xc3\x89mile Zola"), QString::fromUtf8("\xc3\x89")},               // É, precomposed
        {QString::fromUtf8("e\xcc\x81mile Zola"), QString::fromUtf8("\xc3\x89")},              // e + combining acute
        {QString::fromUtf8("\xf0\x9f\x98\x80 Smiley"), QString::fromUtf8("\xf0\x9f\x98\x80")}, // one emoji, two UTF-16 units
        {QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb Dev"),
         QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb")},                // woman technologist (ZWJ sequence)
        {QString::fromUtf8("\xf0\x9d\x90\x80lpha"), QString::fromUtf8("\xf0\x9d\x90\x80")}, // mathematical bold A
        {QStringLiteral(" "), QString()},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UserListViewModel::sectionOf(c.name), c.section) << qPrintable(c.name);
}

// The section is compared before the name. By base letters Élise would come ahead of Eva, yet e2
// follows e1 and e3 because the É section follows the E section.
TEST(UserListSections, SectionsInCollationOrderEachWholeAndSortedByName)
{
    const std::vector<User> users = {
        user(QStringLiteral("z"), QStringLiteral("Zoe"), QStringLiteral("Zane")),
        user(QStringLiteral("a2"), QStringLiteral("anna"), QStringLiteral("Bell")),
        user(QStringLiteral("a1"), QStringLiteral("Adam"), QStringLiteral("Ant")),
        user(QStringLiteral("e2"), QString::fromUtf8("\xc3\x89lise"), QStringLiteral("Roy")),
        user(QStringLiteral("e1"), QStringLiteral("Eva"), QStringLiteral("Stone")),
        user(QStringLiteral("e3"), QStringLiteral("Ezra"), QStringLiteral("Pound")),
        user(QStringLiteral("n10"), QStringLiteral("Nick"), QStringLiteral("10")),
        user(QStringLiteral("n9"), QStringLiteral("Nick"), QStringLiteral("9")),
    };
    const std::vector<UserListEntry> grouped = UserListViewModel::groupedEntries(users);
    std::vector<QString> order;
    std::vector<QString> sections;
    for (const UserListEntry &entry : grouped) {
        order.push_back(entry.user.id);
        // A section is noted whenever it differs from the one before, so a section split in two
        // would appear twice and fail the comparison below.
        if (sections.empty() || sections.back() != entry.section)
            sections.push_back(entry.section);
    }
    // "a" and "A" share a section; É keeps its own, after E; numbers in names count as numbers.
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("e1"), QStringLiteral("e3"),
                                           QStringLiteral("e2"), QStringLiteral("n9"), QStringLiteral("n10"), QStringLiteral("z")}));
    EXPECT_EQ(sections, (std::vector<QString>{QStringLiteral("A"), QStringLiteral("E"), QString::fromUtf8("\xc3\x89"), QStringLiteral("N"),
                                              QStringLiteral("Z")}));
    EXPECT_TRUE(UserListViewModel::groupedEntries({}).empty());
}

// Filtering keeps the relative order of the rows that stay, so going from one filter to the next
// needs insertions and removals but no moves.
TEST_F(UserListTest, AFilterKeystrokeRemovesAndInsertsRowsWithoutMovingAny)
{
    // Sixty names from A0 to H59, every third with the last name Bo. B1 Lee and B53 Lee match "b"
    // but not "bo", so that keystroke has rows to remove.
    for (int i = 0; i < 60; ++i)
        addUser(QStringLiteral("u%1").arg(i), QStringLiteral("%1%2").arg(QChar(u'A' + i % 26)).arg(i),
                i % 3 == 0 ? QStringLiteral("Bo") : QStringLiteral("Lee"));
    UserListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });
    // Taken without a filter, as the measure for the last filter below.
    const int all = list.model()->rowCount();
    QSignalSpy moves(list.model(), &QAbstractItemModel::rowsMoved);
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);

    // Narrows, widens again, clears, and then goes straight to a filter unrelated to the one
    // before.
    for (const QString &filter : {QStringLiteral("b"), QStringLiteral("bo"), QStringLiteral("b"), QString(), QStringLiteral("1")}) {
        list.updateFilter(filter);
        waitFor([&] { return settled(list); });
        std::vector<QString> expected;
        for (const User &u : list.state().filtered())
            expected.push_back(u.id);
        std::vector<QString> shown = shownIds(list);
        // filtered() is in query order and the rows are in section order, so only the membership
        // is compared here.
        std::sort(expected.begin(), expected.end());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, expected) << qPrintable(filter);
    }
    EXPECT_EQ(list.model()->rowCount(), int(list.state().filtered().size()));
    // The last filter, "1", must really have cut the list; otherwise the checks for moves and
    // resets would say little.
    EXPECT_LT(list.model()->rowCount(), all);
    EXPECT_EQ(moves.count(), 0);
    EXPECT_EQ(resets.count(), 0);
}

// Names whose order tests the collation: accents, case, numbers, equal names (by id), a leading
// blank, emoji and another script.
const struct {
    // The texts are UTF-8 and are decoded when the users are added. e-acute and e-nfd spell the
    // same É as one code point and as E with a combining accent. Five rows are exactly "Ann Lee",
    // so only the id can order them. Rows can be added freely, as the test takes its sizes from
    // the table.
    const char *id;
    const char *first;
    const char *last;
} kTrickyNames[] = {
    {"e-acute", "\xc3\x89lise", "Roy"},
    {"e-plain", "Elise", "Roy"},
    {"e-small", "elise", "roy"},
    {"e-nfd", "E\xcc\x81lise", "Roy"},
    {"ann2", "Ann", "Lee"},
    {"ann1", "Ann", "Lee"},
    {"ann-small", "ann", "lee"},
    {"nick10", "Nick", "10"},
    {"nick9", "Nick", "9"},
    {"blank", " Bob", "Blank"},
    {"bob", "Bob", "Blank"},
    {"smiley", "\xf0\x9f\x98\x80", "Smiley"},
    {"zoe", "Zoe", "Zane"},
    {"oe", "\xc3\x96zil", "Mesut"},
    {"kana", "\xe3\x81\x82\xe3\x81\x8a\xe3\x81\x84", "Sora"},
    {"upper-id", "Ann", "Lee"},
    {"astral-id\xf0\x9f\x98\x80", "Ann", "Lee"},
    {"bmp-id\xef\xbd\x81", "Ann", "Lee"},
};

// The order exists twice, in the database index and in groupedEntries. The list shows rows from
// the first before it has the second, so the two must agree for every name.
TEST_F(UserListTest, FirstRowsFromTheIndexAreTheHeadOfTheWholeOrder)
{
    for (const auto &name : kTrickyNames)
        world.addUser(QString::fromUtf8(name.id), QString::fromUtf8(name.first), QString::fromUtf8(name.last));
    const auto users = ServiceRegistry::instance().find<UserRepository>();
    const std::vector<User> all = test::runSync(users->getAllUsers().get());
    std::vector<QString> sorted;
    for (const UserListEntry &entry : UserListViewModel::groupedEntries(all))
        sorted.push_back(entry.user.id);
    // The eighteen names above and the signed-in user: nineteen.
    ASSERT_EQ(sorted.size(), std::size(kTrickyNames) + 1);

    // Covers cuts inside the list, a limit of exactly its length and one beyond it, where all
    // nineteen rows must come back and no more.
    for (const int limit : {1, 3, 7, int(sorted.size()), int(sorted.size()) + 5}) {
        const std::vector<QString> first = ids(test::runSync(users->getFirstUsers(limit).get()));
        // The minimum keeps the end iterator inside `sorted`: a limit of 24 takes 19.
        const std::vector<QString> head(sorted.begin(), sorted.begin() + std::min<std::ptrdiff_t>(limit, std::ssize(sorted)));
        EXPECT_EQ(first, head) << "limit " << limit;
    }
    // Read through the index, not by sorting the table.
    const std::vector<QueryRow> plan = world.rows(
        Query(QStringLiteral("EXPLAIN QUERY PLAN ") + users->getFirstUsers(5).query().sql, users->getFirstUsers(5).query().params));
    // SQLite describes each step of the plan in the detail column. The plan is asked for the
    // repository's own SQL and parameters, so it follows any change to that query.
    QStringList steps;
    for (const QueryRow &row : plan)
        steps << row.toText(QStringLiteral("detail"));
    EXPECT_TRUE(steps.join(QLatin1Char(';')).contains(QStringLiteral("USING INDEX user_contact_order"))) << qPrintable(steps.join(';'));
    // SQLite names a temporary B-tree when it has to sort. It would then read every contact before
    // returning the first, even with a small limit.
    EXPECT_FALSE(steps.join(QLatin1Char(';')).contains(QStringLiteral("TEMP B-TREE"))) << qPrintable(steps.join(';'));
}

// Two reads feed the list: a short one for the first rows and one for all contacts. Their orders
// must agree, or the join would show up as moves or removals.
TEST_F(UserListTest, TheFirstRowsShowWhileLoadingAndTheRestJoinsBehindThemAsInsertions)
{
    // More than twice the first batch, so plenty of rows are left for the second insertion.
    const int contacts = UserListViewModel::firstRows * 2 + 7;
    {
        // One transaction writes all the contacts, so they are committed together before the view
        // model exists. The returned 0 only satisfies the function's type.
        std::function<int(SqlExecutor &)> body = [&](SqlExecutor &ex) {
            for (int i = 0; i < contacts; ++i) {
                // Names out of id order, with accents and case mixed.
                const QString first = QStringList{QStringLiteral("\u00c9va"), QStringLiteral("eva"), QStringLiteral("Adam"),
                                                  QStringLiteral("\u00e5sa")}[i % 4];
                ex.upsert(UsersCompanion::insert(QStringLiteral("c%1").arg(i), first + QString::number((i * 37) % contacts),
                                                 QStringLiteral("Doe"), QStringLiteral("c%1@local.test").arg(i), ContactStatus::added));
            }
            return 0;
        };
        test::runSync(world.session.database->transaction(body));
    }
    UserListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // What the first insertion showed, and whether the whole list was still being read.
    std::vector<std::vector<QString>> insertions;
    // Filled in step with `insertions`: entry i belongs to the same signal in both.
    std::vector<bool> loadingAtInsertion;
    // Connected before any event is processed, so the first insertion cannot be missed. The slot
    // runs during the signal and therefore records the rows and the loading state of that very
    // moment.
    QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, &list, [&] {
        insertions.push_back(shownIds(list));
        loadingAtInsertion.push_back(list.state().isLoading);
    });
    QSignalSpy removals(list.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy moves(list.model(), &QAbstractItemModel::rowsMoved);
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    QSignalSpy changes(list.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy hasRows(&list, &UserListViewModel::hasRowsChanged);
    waitFor([&] { return settled(list); });

    // Fatal, because front() below needs an entry. With firstRows rows in the first insertion, the
    // second brings the other firstRows + 8, the signed-in user included.
    ASSERT_EQ(insertions.size(), 2u);
    EXPECT_EQ(int(insertions.front().size()), UserListViewModel::firstRows);
    // The first rows must be on show while the full read is still under way.
    EXPECT_TRUE(loadingAtInsertion.front());
    const std::vector<QString> whole = shownIds(list);
    ASSERT_EQ(int(whole.size()), contacts + 1);
    // The first rows kept their places: the rest went in behind them, nothing moved or changed.
    EXPECT_TRUE(std::equal(insertions.front().begin(), insertions.front().end(), whole.begin()));
    std::vector<QString> sorted;
    for (const UserListEntry &entry : UserListViewModel::groupedEntries(list.state().all()))
        sorted.push_back(entry.user.id);
    // Grouping the complete list anew gives the same order, so appending the rest left nothing out
    // of place.
    EXPECT_EQ(whole, sorted);
    EXPECT_EQ(removals.count(), 0);
    EXPECT_EQ(moves.count(), 0);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(hasRows.count(), 2); // the first rows, then the whole list (the count changes)
    EXPECT_TRUE(list.hasRows());
}

// Covers the two cases without an early batch: nothing to show, and a filter already set when
// loading starts.
TEST_F(UserListTest, NoFirstRowsUnderAFilterNorForAnEmptyList)
{
    // Only the signed-in user is a contact here; remove that row too.
    execute(QStringLiteral("UPDATE \"user\" SET deleted_at = 1"));
    UserListViewModel none;
    waitFor([&] { return settled(none); });
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(none.hasRows());

    // Brings the signed-in user's row back as well, so 81 contacts exist below.
    execute(QStringLiteral("UPDATE \"user\" SET deleted_at = NULL"));
    for (int i = 0; i < 80; ++i)
        addUser(QStringLiteral("u%1").arg(i), QStringLiteral("Name%1").arg(i), QStringLiteral("Last"));
    UserListViewModel filtered;
    // Set before any event is processed, so the filter is in place before the first rows could
    // arrive.
    filtered.updateFilter(QStringLiteral("name7"));
    QSignalSpy inserts(filtered.model(), &QAbstractItemModel::rowsInserted);
    waitFor([&] { return settled(filtered); });
    // One insertion: the matches, never the unfiltered first rows.
    EXPECT_EQ(inserts.count(), 1);
    // Name7 and Name70 to Name79.
    EXPECT_EQ(filtered.model()->rowCount(), 11);
}

// The expected ids come from passesFilter and are not written out. The test therefore checks that
// the list agrees with the predicate, not which contacts a given text ought to match.
TEST_F(UserListTest, AFilterOverTheListInMemoryMatchesThePredicateAtOnce)
{
    // Names whose case mapping is irregular: ß, whose upper case is two letters; Σ with its two
    // small forms; the Turkish dotted İ and dotless ı; and a Deseret letter that takes two UTF-16
    // units. That last literal is split because b and c are hex digits and would be read as part
    // of the escape.
    const struct {
        const char *id;
        const char *first;
        const char *last;
        const char *email;
    } people[] = {
        {"emile", "\xc3\x89mile", "Zola", "emile@books.test"},
        {"strauss", "Johann", "Strau\xc3\x9f", "js@music.test"},
        {"sigma", "\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "\xce\xb3\xce\xb9\xce\xbf\xcf\x82", "sofia@greek.test"},
        {"kelvin", "Ken", "Kelvin", "K.HOT@Physics.TEST"},
        {"istanbul", "\xc4\xb0lker", "Y\xc4\xb1lmaz", "ilker@tr.test"},
        {"deseret",
         "\xf0\x90\x90\x80"
         "bc",
         "Astral", "deseret@x.test"},
        {"bob", "Bob", "Brown", "BOB.BROWN@Example.Test"},
    };
    // addUser takes no email, so it is set afterwards, with the values bound as parameters.
    for (const auto &p : people) {
        addUser(QString::fromUtf8(p.id), QString::fromUtf8(p.first), QString::fromUtf8(p.last));
        world.rows(
            Query(QStringLiteral("UPDATE \"user\" SET email = ? WHERE id = ?"), QString::fromUtf8(p.email), QString::fromUtf8(p.id)));
    }
    UserListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });
    // A copy of the whole list, against which the predicate is run for each query.
    const std::vector<User> all = list.state().all();

    // Besides plain text these hold the Kelvin sign, which folds to k, the final sigma, i with a
    // combining dot as İ becomes in lower case, and the small form of the Deseret letter.
    const char *queries[] = {
        "",         "e",        "\xc3\x89",     "\xc3\xa9MILE",  "emile",     "STRAUSS",  "strau\xc3\x9f", "STRAU\xc3\x9f",    "\xcf\x83",
        "\xce\xa3", "\xcf\x82", "\xe2\x84\xaa", "k.hot@physics", "i\xcc\x87", "\xc4\xb0", "\xc4\xb1",      "\xf0\x90\x90\xa8", "BOB.brown@",
        "n b",      " ",        "zzz"};
    for (const char *query : queries) {
        const QString filter = QString::fromUtf8(query);
        std::vector<QString> expected;
        for (const User &u : all) {
            if (UserListViewModel::passesFilter(u, filter))
                expected.push_back(u.id);
        }
        list.updateFilter(filter);
        // Applied at once: no read, no sort, nothing to wait for.
        EXPECT_TRUE(settled(list)) << query;
        // Must come before the sorting below: `expected` is still in query order here, so this
        // checks the order of filtered() too.
        EXPECT_EQ(ids(list.state().filtered()), expected) << query;
        std::vector<QString> shown = shownIds(list);
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected) << query;
    }
}

} // namespace
} // namespace tolvic
