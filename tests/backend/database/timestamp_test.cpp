/*
 * Checks the conversion between timestamps and the texts stored for them. A timestamp is a count
 * of microseconds since the epoch together with its kind, UTC or local time with an offset. The
 * tests cover writing, the many spellings accepted when reading, the rounding to milliseconds and,
 * at the end, a full trip through a message row.
 */
#include "backend/database/database.h"
#include "backend/database/timestamp.h"
#include "database_fixture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

constexpr std::int64_t kMicrosPerHour = 3'600'000'000LL;

// Writes each value and reads the text back. Three fraction digits are the minimum; three more
// follow only if the microseconds within the millisecond are not zero, so 123000 gives .123 and
// 123456 gives .123456.
TEST(Timestamp, UtcTextsHaveMillisecondsAndMicrosecondsWhenNonZero)
{
    struct Case {
        std::int64_t micros;
        const char *text;
    };
    const std::vector<Case> cases{
        {0, "1970-01-01T00:00:00.000Z"},
        {1'700'000'000'123'000, "2023-11-14T22:13:20.123Z"},
        {1'700'000'000'123'456, "2023-11-14T22:13:20.123456Z"},
        {999, "1970-01-01T00:00:00.000999Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
    };
    for (const Case &c : cases) {
        const Timestamp t = Timestamp::fromMicrosecondsSinceEpoch(c.micros);
        EXPECT_EQ(t.toSql(), QString::fromLatin1(c.text));
        EXPECT_EQ(Timestamp::fromSql(QString::fromLatin1(c.text)), t) << c.text;
    }
}

// The stored UTC form is read without patterns; its variants and near-misses read as the general
// reader reads them (or fail as it does).
TEST(Timestamp, StoredUtcTextsAndTheirVariants)
{
    struct Case {
        const char *text;
        std::optional<std::int64_t> micros; // none: unreadable
    };
    // A comma may stand for the point, and digits after the sixth are dropped, not rounded:
    // .123456789 gives 123456. Without seconds the time is 20 seconds earlier than the others. A
    // point needs at least one digit after it, and month 13 or minute 60 is an error instead of
    // rolling over.
    const std::vector<Case> cases{
        {"2023-11-14T22:13:20Z", 1'700'000'000'000'000},     {"2023-11-14 22:13:20.1Z", 1'700'000'000'100'000},
        {"2023-11-14T22:13:20,123Z", 1'700'000'000'123'000}, {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123'456},
        {"2023-11-14T22:13:20.123z", 1'700'000'000'123'000}, {" 2023-11-14T22:13:20.123Z ", 1'700'000'000'123'000},
        {"2023-11-14T22:13Z", 1'699'999'980'000'000},        {"2023-11-14T22:13:20.Z", std::nullopt},
        {"2023-13-14T22:13:20.000Z", std::nullopt},          {"2023-11-14T22:60:20.000Z", std::nullopt},
        {"2023-11-14X22:13:20.000Z", std::nullopt},          {"2023-11-14T22:13:2x.000Z", std::nullopt},
    };
    for (const Case &c : cases) {
        if (c.micros)
            EXPECT_EQ(Timestamp::fromSql(QString::fromLatin1(c.text)), Timestamp::fromMicrosecondsSinceEpoch(*c.micros)) << c.text;
        else
            EXPECT_THROW(Timestamp::fromSql(QString::fromLatin1(c.text)), MappingException) << c.text;
    }
    // Years beyond four digits are written and read the long way.
    const Timestamp far = Timestamp::fromMicrosecondsSinceEpoch(300'000'000'000'000'000);
    // 300,000,000,000 seconds are about 9,500 years, which puts the date in a five-digit year.
    // Such years are written with a leading plus sign.
    EXPECT_EQ(Timestamp::fromSql(far.toSql()), far);
    EXPECT_TRUE(far.toSql().startsWith(QLatin1Char('+'))) << far.toSql().toStdString();
}

// The first argument is the instant in UTC and the second the offset in seconds; the text shows
// the shifted clock time. 05:05 UTC at two hours east becomes 07:05, and the epoch at five and a
// half hours west falls on the evening before.
TEST(Timestamp, LocalTimesCarryTheirOffset)
{
    const Timestamp local = Timestamp::withOffset(5 * kMicrosPerHour + 5 * 60'000'000LL, 2 * 3600);
    EXPECT_EQ(local.toSql(), QStringLiteral("1970-01-01T07:05:00.000 +02:00"));
    const Timestamp west = Timestamp::withOffset(0, -(5 * 3600 + 30 * 60));
    EXPECT_EQ(west.toSql(), QStringLiteral("1969-12-31T18:30:00.000 -05:30"));
}

// The text has room for hours and minutes only, so an offset of 3601 seconds must be refused
// instead of silently losing a second.
TEST(Timestamp, OffsetWithSecondsCannotBeStored)
{
    try {
        (void)Timestamp::withOffset(0, 3600 + 1).toSql();
        FAIL() << "stored";
    } catch (const DatabaseArgumentException &e) {
        EXPECT_TRUE(e.text().startsWith(QStringLiteral("Cannot be mapped to SQL: Invalid UTC offset "))) << e.text().toStdString();
    }
}

TEST(Timestamp, ReadingTextsWithAndWithoutZone)
{
    // No zone: UTC.
    const Timestamp plain = Timestamp::fromSql(QStringLiteral("2024-03-01T05:05:00.000"));
    EXPECT_TRUE(plain.isUtc());
    EXPECT_EQ(plain, Timestamp::fromSql(QStringLiteral("2024-03-01T05:05:00.000Z")));
    // With an offset: that many hours earlier in UTC, returned as local time.
    for (const char *text : {"2024-03-01T05:05:00.000 +02:00", "2024-03-01T05:05:00.000+0200", "2024-03-01T05:05:00.000 +02"}) {
        // The three spellings name the same offset. 05:05 at +02:00 is 03:05 UTC, hence the
        // subtraction.
        const Timestamp shifted = Timestamp::fromSql(QString::fromLatin1(text));
        EXPECT_FALSE(shifted.isUtc()) << text;
        EXPECT_EQ(shifted.microsecondsSinceEpoch(), plain.microsecondsSinceEpoch() - 2 * kMicrosPerHour) << text;
    }
    // A western offset works the other way: 05:05 at -01:30 is 06:35 UTC, 90 minutes later.
    EXPECT_EQ(Timestamp::fromSql(QStringLiteral("2024-03-01T05:05:00.000 -01:30")).microsecondsSinceEpoch(),
              plain.microsecondsSinceEpoch() + 90 * 60'000'000LL);
    EXPECT_THROW(Timestamp::fromSql(QStringLiteral("yesterday")), MappingException);
}

TEST(Timestamp, EqualityAndMilliseconds)
{
    const Timestamp utc = Timestamp::fromMicrosecondsSinceEpoch(1000);
    // Equality includes the kind, so one instant in UTC and in local time is not equal. To compare
    // instants, convert both to UTC or compare their microseconds.
    EXPECT_NE(utc, utc.toLocal());
    EXPECT_EQ(utc.toLocal().toUtc(), utc);
    // Milliseconds round towards the past, not towards zero: -1 microsecond gives -1, and 1999
    // gives 1.
    EXPECT_EQ(Timestamp::fromMicrosecondsSinceEpoch(-1).millisecondsSinceEpoch(), -1);
    EXPECT_EQ(Timestamp::fromMicrosecondsSinceEpoch(1999).millisecondsSinceEpoch(), 1);
    const QDateTime dt = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000).toDateTime();
    EXPECT_EQ(dt, QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC));
}

TEST(Timestamp, LocalTimeRoundTripsThroughTheDatabaseAsTheSameInstant)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    const Timestamp sent = Timestamp::withOffset(1'700'000'000'123'000, 3600);
    MessagesCompanion record = MessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("u2"), QStringLiteral("d2"),
                                                         QStringLiteral("c1"), false, MessageChannel::tolvicOff, MessageType::text);
    // Replaces the default for created_at; updated_at is left to its default, so the row holds one
    // text of each kind.
    record.createdAt = sent;
    test::runSync(db->insert(record));
    const Message stored = test::runSync(db->getSingle<Message>(Query("SELECT * FROM message")));
    // Compares the instants, which is what storing has to preserve, and then checks separately
    // that the value comes back as local time.
    EXPECT_EQ(stored.createdAt.microsecondsSinceEpoch(), sent.microsecondsSinceEpoch());
    EXPECT_FALSE(stored.createdAt.isUtc());
    // Client defaults are UTC texts; created_at is read from the clock first.
    const auto texts = test::runSync(db->select(Query("SELECT created_at, updated_at FROM message")));
    // Reads the raw column texts, which show that the offset was stored as given and not converted
    // to UTC.
    EXPECT_TRUE(texts.front().toText(QStringLiteral("created_at")).endsWith(QStringLiteral(" +01:00")));
    EXPECT_TRUE(texts.front().toText(QStringLiteral("updated_at")).endsWith(QLatin1Char('Z')));
}

} // namespace
