// The contact list of the contacts screen and of the conversation dialogs, over a real database:
// who is listed, the filter, the sections and their order, and the live updates as list steps
// under the model tester.
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/user_list_view_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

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

class UserListTest : public ::testing::Test {
protected:
    void addUser(const QString &id, const QString &first, const QString &last) { world.addUser(id, first, last); }
    void execute(const QString &sql) { world.rows(Query(sql)); }

    static std::vector<QString> shownIds(const UserListViewModel &list)
    {
        std::vector<QString> ids;
        for (const UserListEntry &entry : list.model()->entries())
            ids.push_back(entry.user.id);
        return ids;
    }
    static std::vector<QString> ids(const std::vector<User> &users)
    {
        std::vector<QString> out;
        for (const User &u : users)
            out.push_back(u.id);
        return out;
    }
    static bool settled(const UserListViewModel &list) { return !list.isLoading() && !list.model()->isUpdating(); }
    static void waitFor(const std::function<bool()> &done) { ASSERT_TRUE(test::processEventsUntil(done)); }

    test::ScreenWorld world;
};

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
    EXPECT_TRUE(list.isLoading());
    EXPECT_EQ(list.state().toString(), QStringLiteral("UserListState.loading()"));
    // A filter given while loading waits for the first list.
    list.updateFilter(QStringLiteral("b"));
    EXPECT_TRUE(list.isLoading());
    waitFor([&] { return settled(list); });

    // Query order (first name): Ann, Bob, Mia (the signed-in user's row is a contact here too).
    EXPECT_EQ(ids(list.state().all()), (std::vector<QString>{QStringLiteral("ann"), QStringLiteral("bob"), test::ScreenWorld::kMe}));
    EXPECT_EQ(ids(list.state().filtered()), (std::vector<QString>{QStringLiteral("bob")}));
    EXPECT_TRUE(list.state().toString().startsWith(QStringLiteral("UserListState.loaded(allUsers: [User(")));

    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(list.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(list.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(list.model(), &QAbstractItemModel::dataChanged);
    list.updateFilter(QString());
    waitFor([&] { return settled(list) && list.model()->rowCount() == 3; });
    EXPECT_EQ(shownIds(list), (std::vector<QString>{QStringLiteral("ann"), QStringLiteral("bob"), test::ScreenWorld::kMe}));

    // A request accepted later joins; a contact deleted later leaves; a rename changes its row.
    execute(QStringLiteral("UPDATE \"user\" SET contact_status_id = %1 WHERE id = 'req'").arg(code(ContactStatus::added)));
    waitFor([&] { return settled(list) && list.model()->rowCount() == 4; });
    execute(QStringLiteral("UPDATE \"user\" SET deleted_at = 1 WHERE id = 'ann'"));
    waitFor([&] { return settled(list) && list.model()->rowCount() == 3; });
    execute(QStringLiteral("UPDATE \"user\" SET last_name = 'Black' WHERE id = 'bob'"));
    waitFor([&] { return settled(list) && list.model()->at(0).fullName == QStringLiteral("Bob Black"); });
    EXPECT_EQ(shownIds(list), (std::vector<QString>{QStringLiteral("bob"), test::ScreenWorld::kMe, QStringLiteral("req")}));
    EXPECT_GE(inserts.count(), 2);
    EXPECT_GE(removals.count(), 1);
    EXPECT_GE(changes.count(), 1);
    EXPECT_EQ(resets.count(), 0);

    // Closed: the query is cancelled and nothing more changes.
    list.close();
    addUser(QStringLiteral("zed"), QStringLiteral("Zed"), QStringLiteral("Zero"));
    test::drainEvents(20);
    EXPECT_EQ(list.model()->rowCount(), 3);
}

TEST_F(UserListTest, FilterMatchesNameOrEmailIgnoringCaseAlsoAfterTheContactsEmitAgain)
{
    addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("bolton"));
    addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
    addUser(QStringLiteral("cy"), QStringLiteral("Cy"), QStringLiteral("Cole"));
    execute(QStringLiteral("UPDATE \"user\" SET email = 'c.boyd@example.test' WHERE id = 'cy'"));
    UserListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });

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
        EXPECT_EQ(list.isEmpty(), c.ids.empty()) << c.filter;
    }

    // An unrelated write re-runs the contact query: the filter still applies.
    list.updateFilter(QStringLiteral("BO"));
    waitFor([&] { return settled(list); });
    addUser(QStringLiteral("dan"), QStringLiteral("Dan"), QStringLiteral("Dale"));
    waitFor([&] { return settled(list) && list.state().all().size() == 5; });
    EXPECT_EQ(ids(list.state().filtered()), (std::vector<QString>{QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy")}));
}

TEST(UserListSections, FirstPerceivedCharacterUpperCasedNeverHalfASurrogatePair)
{
    const struct {
        QString name;
        QString section;
    } cases[] = {
        {QStringLiteral("Ann Lee"), QStringLiteral("A")},
        {QStringLiteral("ann lee"), QStringLiteral("A")},
        {QStringLiteral("  Bob Brown"), QStringLiteral("B")},
        {QString::fromUtf8("\xc3\x89mile Zola"), QString::fromUtf8("\xc3\x89")},             // É, precomposed
        {QString::fromUtf8("e\xcc\x81mile Zola"), QString::fromUtf8("\xc3\x89")},            // e + combining acute
        {QString::fromUtf8("\xf0\x9f\x98\x80 Smiley"), QString::fromUtf8("\xf0\x9f\x98\x80")}, // one emoji, two UTF-16 units
        {QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb Dev"),
         QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb")},                // woman technologist (ZWJ sequence)
        {QString::fromUtf8("\xf0\x9d\x90\x80lpha"), QString::fromUtf8("\xf0\x9d\x90\x80")},   // mathematical bold A
        {QStringLiteral(" "), QString()},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UserListViewModel::sectionOf(c.name), c.section) << qPrintable(c.name);
}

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
        if (entry.startsSection)
            sections.push_back(entry.section);
    }
    // "a" and "A" share a section; É keeps its own, after E; numbers in names count as numbers.
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("e1"), QStringLiteral("e3"),
                                           QStringLiteral("e2"), QStringLiteral("n9"), QStringLiteral("n10"), QStringLiteral("z")}));
    EXPECT_EQ(sections, (std::vector<QString>{QStringLiteral("A"), QStringLiteral("E"), QString::fromUtf8("\xc3\x89"), QStringLiteral("N"),
                                              QStringLiteral("Z")}));
    EXPECT_TRUE(UserListViewModel::groupedEntries({}).empty());
}

TEST_F(UserListTest, AFilterKeystrokeRemovesAndInsertsRowsWithoutMovingAny)
{
    for (int i = 0; i < 60; ++i)
        addUser(QStringLiteral("u%1").arg(i), QStringLiteral("%1%2").arg(QChar(u'A' + i % 26)).arg(i), i % 3 == 0 ? QStringLiteral("Bo") : QStringLiteral("Lee"));
    UserListViewModel list;
    QAbstractItemModelTester tester(list.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    waitFor([&] { return settled(list); });
    const int all = list.model()->rowCount();
    QSignalSpy moves(list.model(), &QAbstractItemModel::rowsMoved);
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);

    for (const QString &filter : {QStringLiteral("b"), QStringLiteral("bo"), QStringLiteral("b"), QString(), QStringLiteral("1")}) {
        list.updateFilter(filter);
        waitFor([&] { return settled(list); });
        std::vector<QString> expected;
        for (const User &u : list.state().filtered())
            expected.push_back(u.id);
        std::vector<QString> shown = shownIds(list);
        std::sort(expected.begin(), expected.end());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, expected) << qPrintable(filter);
        // Each section's first row, and only it, opens the section.
        for (int row = 0; row < list.model()->rowCount(); ++row) {
            const bool first = row == 0 || list.model()->at(row - 1).section != list.model()->at(row).section;
            EXPECT_EQ(list.model()->at(row).startsSection, first) << qPrintable(filter) << " row " << row;
        }
    }
    EXPECT_EQ(list.model()->rowCount(), int(list.state().filtered().size()));
    EXPECT_LT(list.model()->rowCount(), all);
    EXPECT_EQ(moves.count(), 0);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(list.model()->sectionAt(-1), QString());
    EXPECT_EQ(list.model()->sectionAt(list.model()->rowCount()), QString());
}

} // namespace
} // namespace tolvic
