// The typed and raw calls of Database from coroutines, written the way the stores write them:
// queries and change records built inside the awaited call, awaits in conditions and loops,
// capturing lambdas handed to transaction(). Under AddressSanitizer a temporary destroyed twice
// or too early fails here; these shapes once had callers post jobs to the connection directly.
#include "backend/database/database.h"
#include "database_fixture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace tolvic;

namespace {

// Only the pickle is set, so an update made from this record writes session_pickle and leaves the
// row's other columns as they are.
UserDeviceSessionsCompanion pickleChange(const QString &pickle)
{
    UserDeviceSessionsCompanion change;
    change.sessionPickle = pickle;
    return change;
}

UsersCompanion accountChange(const QString &pickle)
{
    UsersCompanion change;
    change.accountPickle = std::optional<QString>(pickle);
    return change;
}

// The parameters are taken by value because the body goes on after the caller's expression has
// suspended. The coroutine's own copies keep the database object and the id alive until the rows
// arrive.
QCoro::Task<std::vector<UserDeviceSession>> validSessionsOf(std::shared_ptr<Database> db, QString deviceId)
{
    co_return co_await db->get<UserDeviceSession>(
        Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND invalid = ? ORDER BY id"), deviceId, false));
}

QCoro::Task<std::optional<QString>> accountPickleOf(std::shared_ptr<Database> db, QString userId)
{
    // The id is expected to match at most one row: getSingleOrNull throws when it gets two.
    const std::optional<User> user =
        co_await db->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), userId));
    // No such user and a user without a pickle both come back as nullopt, so the caller can't tell
    // them apart.
    if (!user)
        co_return std::nullopt;
    std::optional<QString> pickle = user->accountPickle;
    co_return pickle;
}

// One device's sessions stored, read, re-pickled and counted, with every shape in one body.
QCoro::Task<QStringList> sessionsRoundTrip(std::shared_ptr<Database> db, QString userId, QString deviceId)
{
    // Each step appends what it saw to this list, in a fixed order, so a single comparison in the
    // test covers the whole body. One run gives 17 entries, ten of them from the loop over
    // "session 3".
    QStringList out;
    co_await db->insert(UsersCompanion::insert(userId, QStringLiteral("Ada"), QStringLiteral("Lovelace"),
                                               userId + QStringLiteral("@example.com"), ContactStatus::added));
    co_await db->insert(UserDevicesCompanion::insert(deviceId, userId));
    // Forty sessions, with the number padded to two digits so that ordering the ids as text is
    // also ordering by number. Sessions 0, 10, 20 and 30 are stored as invalid, which leaves 36
    // valid. The session id repeats every four rows, so each of its values has ten rows.
    for (int i = 0; i < 40; ++i)
        co_await db->insert(UserDeviceSessionsCompanion::insert(deviceId + QStringLiteral("-s%1").arg(i, 2, 10, QLatin1Char('0')), deviceId,
                                                                QStringLiteral("session %1").arg(i % 4), QStringLiteral("pickle %1").arg(i),
                                                                i % 10 == 0));

    // The awaited vector is a temporary inside the condition and must live until size() has been
    // read from it.
    if ((co_await validSessionsOf(db, deviceId)).size() == 36)
        out.append(QStringLiteral("36 valid"));

    // Re-pickle ten at a time until none is left, with the await in the loop condition.
    int rounds = 0;
    // The change itself takes rows out of the subquery's reach, which is what ends the loop. Forty
    // rows go in four rounds of ten, invalid ones included, and the fifth update returns 0 and
    // isn't counted. The limit sits in a subquery because a plain SQLite build has no LIMIT on
    // UPDATE itself.
    while (co_await db->update(pickleChange(QStringLiteral("advanced")),
                               Query(QStringLiteral("id IN (SELECT id FROM user_device_session WHERE device_id = ? AND session_pickle <> ? "
                                                    "ORDER BY id LIMIT 10)"),
                                     deviceId, QStringLiteral("advanced")))
           > 0)
        ++rounds;
    out.append(QStringLiteral("%1 rounds").arg(rounds));

    // The loop's range is the awaited temporary, which has to last for the whole loop. "session 3"
    // belongs to numbers 3, 7, 11 and so on up to 39, ten rows that have all been re-pickled by
    // now.
    for (const UserDeviceSession &session : co_await db->get<UserDeviceSession>(
             Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND session_id = ? ORDER BY id"), deviceId,
                   QStringLiteral("session 3"))))
        out.append(session.id + QLatin1Char('=') + session.sessionPickle);

    // The account pickle and an identity key written together, from a capturing lambda.
    const QString pickle = QStringLiteral("account pickle");
    const QString identityKey = QStringLiteral("identity key");
    // The captures are copies, so the lambda doesn't depend on this coroutine's locals when it
    // runs. Its return value becomes the result of the awaited call.
    const int changed = co_await db->transaction([userId, deviceId, pickle, identityKey](SqlExecutor &ex) {
        UserDevicesCompanion key;
        key.identityKey = std::optional<QString>(identityKey);
        const auto users = ex.update(accountChange(pickle), Query(QStringLiteral("id = ?"), userId));
        // The device was inserted without an identity key, so the condition matches once. With the
        // one user row the sum is 2. A key already stored would be left alone and the sum would be
        // 1.
        const auto devices = ex.update(key, Query(QStringLiteral("id = ? AND identity_key IS NULL"), deviceId));
        return static_cast<int>(users + devices);
    });
    out.append(QStringLiteral("%1 changed").arg(changed));
    out.append((co_await accountPickleOf(db, userId)).value_or(QStringLiteral("none")));
    // The lookup of an unknown user takes the early return and ends as "none", while the line
    // before finds the pickle committed by the transaction.
    out.append((co_await accountPickleOf(db, QStringLiteral("someone else"))).value_or(QStringLiteral("none")));

    // The count has to come before the delete that follows: it sees the 4 invalid rows, which are
    // gone afterwards.
    const std::vector<QueryRow> counts = co_await db->select(
        Query(QStringLiteral("SELECT count(*) AS n FROM user_device_session WHERE device_id = ? AND invalid = ?"), deviceId, true));
    out.append(QStringLiteral("%1 invalid").arg(counts.at(0).toInt(QStringLiteral("n"))));
    co_await db->execute(Query(QStringLiteral("DELETE FROM user_device_session WHERE device_id = ? AND invalid = ?"), deviceId, true));
    // A lambda that returns nothing, as the counterpart to the one above that returns a count.
    co_await db->transaction([deviceId](SqlExecutor &ex) {
        ex.execute(Query(QStringLiteral("UPDATE user_device SET name = ? WHERE id = ?"), QStringLiteral("laptop"), deviceId));
    });
    const std::optional<UserDevice> device =
        co_await db->getSingleOrNull<UserDevice>(Query(QStringLiteral("SELECT * FROM user_device WHERE id = ?"), deviceId));
    // The name comes from the last transaction and the key from the earlier one, so
    // "laptop/identity key" shows that the second update kept what the first had written.
    out.append(device ? device->name.value_or(QString()) + QLatin1Char('/') + device->identityKey.value_or(QString())
                      : QStringLiteral("no device"));
    co_return out;
}

TEST(DatabaseFromCoroutines, TypedAndRawCallsInTheShapesCallersWrite)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    const QStringList out = test::runSync(sessionsRoundTrip(db, QStringLiteral("u1"), QStringLiteral("d1")));
    const QStringList expected{
        QStringLiteral("36 valid"),
        QStringLiteral("4 rounds"),
        QStringLiteral("d1-s03=advanced"),
        QStringLiteral("d1-s07=advanced"),
        QStringLiteral("d1-s11=advanced"),
        QStringLiteral("d1-s15=advanced"),
        QStringLiteral("d1-s19=advanced"),
        QStringLiteral("d1-s23=advanced"),
        QStringLiteral("d1-s27=advanced"),
        QStringLiteral("d1-s31=advanced"),
        QStringLiteral("d1-s35=advanced"),
        QStringLiteral("d1-s39=advanced"),
        QStringLiteral("2 changed"),
        QStringLiteral("account pickle"),
        QStringLiteral("none"),
        QStringLiteral("4 invalid"),
        QStringLiteral("laptop/identity key"),
    };
    EXPECT_EQ(out, expected);
    // Read again from outside the coroutine: deleting the 4 invalid sessions left the 36 valid
    // ones in place.
    EXPECT_EQ(test::runSync(validSessionsOf(db, QStringLiteral("d1"))).size(), 36u);
    test::runSync(db->close());
}

// QCoro tasks start as soon as they are called, so the four bodies are under way before the first
// is waited for. They share tables but filter by their own device or user id, so the counts of one
// hold whatever the others have written in between.
TEST(DatabaseFromCoroutines, ManyCallersInterleaved)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    // Several coroutines at once over the one connection, each with its own user and device.
    std::vector<QCoro::Task<QStringList>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(sessionsRoundTrip(db, QStringLiteral("u%1").arg(i), QStringLiteral("d%1").arg(i)));
    for (auto &task : running) {
        const QStringList out = test::runSync(std::move(task));
        // An assertion rather than an expectation, since front() and back() below need a list that
        // isn't empty.
        ASSERT_EQ(out.size(), 17);
        EXPECT_EQ(out.front(), QStringLiteral("36 valid"));
        EXPECT_EQ(out.back(), QStringLiteral("laptop/identity key"));
    }
    test::runSync(db->close());
}

// Integers and booleans both end up as 64-bit integers, so true is stored as 1. An empty optional
// and a bare nullopt both become the null value, and each still takes its place so that later
// values stay with their own question marks.
TEST(Query, VariadicValuesAreBoundInOrder)
{
    const Query query(QStringLiteral("a = ? AND b = ? AND c = ? AND d = ? AND e = ? AND f = ? AND g = ?"), QStringLiteral("text"), 7, true,
                      2.5, std::optional<QString>(), std::nullopt, QByteArray("\x01\x02", 2));
    const std::vector<SqlValue> expected{
        SqlValue(QStringLiteral("text")),   SqlValue(std::int64_t(7)), SqlValue(std::int64_t(1)), SqlValue(2.5), SqlValue(), SqlValue(),
        SqlValue(QByteArray("\x01\x02", 2))};
    EXPECT_EQ(query.params, expected);
    // A narrow string is decoded as UTF-8: the two bytes C3 A9 become the one character é.
    EXPECT_EQ(Query(QStringLiteral("x = ?"), "utf-8 \xc3\xa9").params, std::vector<SqlValue>{SqlValue(QStringLiteral("utf-8 é"))});
    EXPECT_EQ(Query(QStringLiteral("x = ?"), std::optional<int>(3)).params, std::vector<SqlValue>{SqlValue(std::int64_t(3))});
}

} // namespace
