// The order contacts are listed in, as the SQLite collation "contact_order" and the index built
// with it: the collation's rules, code point order, and the index made again when the rules it was
// built with are not the current ones.
#include "backend/database/contact_order.h"
#include "backend/database/database.h"
#include "database_fixture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace tolvic;

namespace {

int sign(int value)
{
    return (value > 0) - (value < 0);
}

QStringList idsInIndexOrder(const std::shared_ptr<Database> &db)
{
    QStringList ids;
    for (const QueryRow &row : test::runSync(
             db->select(Query(QStringLiteral("SELECT id FROM \"user\" WHERE \"deleted_at\" IS NULL AND \"contact_status_id\" = 3 ORDER BY ")
                              + ContactOrder::fullNameSql() + QStringLiteral(" COLLATE contact_order, \"id\" LIMIT 100")))))
        ids << row.toText(QStringLiteral("id"));
    return ids;
}

void addContacts(const std::shared_ptr<Database> &db)
{
    // Stored in an order unlike the list's.
    for (const auto &[id, first] : {std::pair{"z", "Zoe"}, std::pair{"b", "bob"}, std::pair{"a", "Ann"}, std::pair{"e", "\xc3\x89va"}})
        test::runSync(db->upsert(UsersCompanion::insert(QString::fromUtf8(id), QString::fromUtf8(first), QStringLiteral("Doe"),
                                                        QString::fromUtf8(id) + QStringLiteral("@local.test"), ContactStatus::added)));
}

TEST(ContactOrder, SectionsFirstThenNamesInCollationOrder)
{
    const ContactOrder order;
    const struct {
        const char *a;
        const char *b;
        int expected;
    } cases[] = {
        {"ann Lee", "Bob Ray", -1},          // case does not decide the section
        {"Ann Lee", "ann lee", 1},           // within a section the collation does (small first)
        {"Eva Roy", "\xc3\x89lise Roy", -1}, // É has a section of its own, after E
        {"\xc3\x89lise Roy", "Eva Roy", 1},  {"E\xcc\x81lise Roy", "\xc3\x89lise Roy", 0}, // decomposed and precomposed: the same name
        {"Nick 9", "Nick 10", -1},                                                         // numbers as numbers
        {" Bob Blank", "Bob Blank", -1},                                                   // same section; the blank sorts first
        {"Zoe Zane", "Zoe Zane", 0},
    };
    for (const auto &c : cases) {
        const QString a = QString::fromUtf8(c.a);
        const QString b = QString::fromUtf8(c.b);
        EXPECT_EQ(order.compareNames(a, b), c.expected) << c.a << " / " << c.b;
        EXPECT_EQ(order.compareNames(b, a), -c.expected) << c.b << " / " << c.a;
    }
}

TEST(ContactOrder, CodePointOrderPutsSurrogatesAfterTheLastPlaneOfBmp)
{
    const struct {
        QString a;
        QString b;
        int expected;
    } cases[] = {
        {QStringLiteral("a"), QStringLiteral("b"), -1},
        {QStringLiteral("ab"), QStringLiteral("a"), 1},
        {QString(), QString(), 0},
        {QString::fromUtf8("\xef\xbd\x81"), QString::fromUtf8("\xf0\x9f\x98\x80"), -1}, // U+FF41 before U+1F600
        {QString::fromUtf8("\xf0\x9f\x98\x80"), QString::fromUtf8("\xf0\x9f\x98\x81"), -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compareCodePoints(c.a, c.b), c.expected) << qPrintable(c.a + QLatin1String(" / ") + c.b);
        // As SQLite orders text without a collation: by UTF-8 bytes.
        EXPECT_EQ(sign(c.a.toUtf8().compare(c.b.toUtf8())), c.expected) << qPrintable(c.a + QLatin1String(" / ") + c.b);
    }
}

// Builds the file's index under the reverse order, as a program with other rules would, and
// stores `rules` as what it was built with.
void rebuildReversed(const QString &path, const QString &rules)
{
    test::RawFile raw(path);
    const auto reverse = [](void *, int la, const void *a, int lb, const void *b) {
        return -QStringView(static_cast<const QChar *>(a), la / 2).compare(QStringView(static_cast<const QChar *>(b), lb / 2));
    };
    // In place of the one the test connection registered (same text encoding).
    ASSERT_EQ(sqlite3_create_collation(raw.handle(), "contact_order", SQLITE_UTF16_ALIGNED, nullptr, +reverse), SQLITE_OK);
    // (By its name: REINDEX by collation passes over indexes on expressions.)
    raw.exec(QStringLiteral("REINDEX user_contact_order; UPDATE contact_order_rules SET rules = '%1';").arg(rules));
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.handle(),
                                 "SELECT id FROM \"user\" WHERE deleted_at IS NULL AND contact_status_id = 3 "
                                 "ORDER BY (first_name || ' ' || last_name) COLLATE contact_order, id",
                                 -1, &st, nullptr),
              SQLITE_OK);
    QStringList reversed;
    while (sqlite3_step(st) == SQLITE_ROW)
        reversed << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    ASSERT_EQ(reversed, (QStringList{QStringLiteral("e"), QStringLiteral("b"), QStringLiteral("z"), QStringLiteral("a")}));
}

TEST(ContactOrder, TheIndexFollowsTheRulesAndIsMadeAgainWhenItsOrderIsNotTheirs)
{
    test::DatabaseFixture fixture;
    {
        auto db = fixture.open();
        addContacts(db);
        EXPECT_EQ(idsInIndexOrder(db), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("e"), QStringLiteral("z")}));
        test::runSync(db->close());
    }
    // Built under other rules that said so; then under other rules that went by the current
    // rules' name (a new collation library under the same name).
    for (const QString &rules : {QStringLiteral("reversed"), ContactOrder::rulesName()}) {
        SCOPED_TRACE(qPrintable(rules));
        rebuildReversed(fixture.path(), rules);
        // Opened again: the index is rebuilt under the current rules (read through it, the old
        // one would still hand out the reverse order).
        auto db = fixture.open();
        EXPECT_EQ(idsInIndexOrder(db), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("e"), QStringLiteral("z")}));
        test::runSync(db->close());
    }
    {
        auto db = fixture.open();
        // Writes keep it in order.
        test::runSync(db->upsert(UsersCompanion::insert(QStringLiteral("c"), QStringLiteral("Cy"), QStringLiteral("Doe"),
                                                        QStringLiteral("c@local.test"), ContactStatus::added)));
        EXPECT_EQ(idsInIndexOrder(db),
                  (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("e"), QStringLiteral("z")}));
        test::runSync(db->close());
    }
    test::RawFile raw(fixture.path());
    EXPECT_EQ(raw.text(QStringLiteral("SELECT rules FROM contact_order_rules")), ContactOrder::rulesName());
    EXPECT_EQ(raw.integer(QStringLiteral("SELECT count(*) FROM contact_order_rules")), 1);
}

} // namespace
